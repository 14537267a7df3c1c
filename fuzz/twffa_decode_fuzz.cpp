// libFuzzer harness for the folder-adapter framework's listing decoder.
#include <cstdint>
#include <string>

#include "twffa_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (twffa_decode(text.c_str()) == 0) {
    for (int i = 0; i < twffa_count(); i++) twffa_item_at(i);
    twffa_result_json();
  }
  twffa_reset();
  return 0;
}
