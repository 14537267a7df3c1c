// libFuzzer harness for the fake server's tree JSON loader.
#include <cstdint>
#include <string>

#include "sftp/client/sftpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (twsftpc_use_fake(text.c_str()) == 0) {
    char out[1024];
    twsftpc_stat("/", out, sizeof out);
  }
  twsftpc_use_ssh();
  return 0;
}
