// libFuzzer harness for the Diffie-Hellman public values: byte 0 picks a
// finite-field group of the method table, the rest is the body of the
// server's value as it arrives in KEX_REPLY.  The reader's verdict must match
// a plain byte-wise comparison with 1 and p-1, and an accepted value must
// come back out of the number unchanged (leading zero bytes aside).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "ssh/client_state.h"

namespace {

std::vector<const kex_alg*> groups() {
  std::vector<const kex_alg*> out;
  for (const kex_alg& r : KEX_ALGS)
    if (r.setup == kex_setup::dh) out.push_back(&r);
  return out;
}

std::vector<uint8_t> hex_bytes(const char* hex, size_t n) {
  std::vector<uint8_t> out(n);
  tw_hex_decode(hex, out.data(), n);
  return out;
}

// -1, 0, 1 as a < b, a == b, a > b, for big-endian strings without leading
// zeros.
int be_cmp(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const kex_alg*> G = groups();
  if (size < 1 || G.empty()) return 0;
  const kex_alg& g = *G[data[0] % G.size()];
  const std::vector<uint8_t> p = hex_bytes(g.modp_hex, g.modp_len);
  std::vector<uint8_t> pm1 = p;
  pm1.back() -= 1;  // the MODP primes are odd
  tw_bn pb{};
  tw_bn_from_bytes(&pb, p.data(), p.size());

  const uint8_t* v = data + 1;
  const size_t n = size - 1;
  size_t skip = 0;
  while (skip < n && v[skip] == 0) skip++;
  const std::vector<uint8_t> mag(v + skip, v + n);
  const bool negative = n > 0 && (v[0] & 0x80);
  const bool want = !negative && be_cmp(mag, std::vector<uint8_t>{1}) > 0 && be_cmp(mag, pm1) < 0;

  tw_bn f{};
  const bool got = dh_value_read(&f, v, n, &pb);
  if (got != want) std::abort();
  if (got) {
    std::vector<uint8_t> back(tw_bn_bytes(&f));
    tw_bn_to_bytes(&f, back.data(), back.size());
    if (back != mag) std::abort();
  }
  return 0;
}
