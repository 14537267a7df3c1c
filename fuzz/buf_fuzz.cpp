// libFuzzer harness for the bounds-checked reader and the name-list helpers:
// the first byte is a program of reads, the rest the bytes read.
#include <cstdint>
#include <string>

#include "wire/buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  rbuf r;
  rb_init(&r, data + 1, size - 1);
  char out[64];
  size_t n = 0;
  for (unsigned prog = data[0] | 0x100u; prog > 1 && !r.err; prog >>= 1) {
    switch ((prog & 1) | (rb_u8(&r) & 6)) {
      case 0: rb_u32(&r); rb_u64(&r); break;
      case 1: rb_bool(&r); rb_raw(&r, rb_left(&r) / 2); break;
      case 2: case 3: rb_mpint(&r, &n); break;
      case 4: case 5: rb_cstr(&r, out, sizeof out); break;
      default: {
        const uint8_t *a = rb_str(&r, &n);
        size_t m = 0;
        const uint8_t *b = rb_str(&r, &m);
        if (!a || !b) break;
        std::string name(reinterpret_cast<const char *>(b), m);  // both take it terminated
        nl_contains(reinterpret_cast<const char *>(a), n, name.c_str());
        nl_pick(reinterpret_cast<const char *>(a), n, name.c_str(), out, sizeof out);
      }
    }
  }
  return 0;
}
