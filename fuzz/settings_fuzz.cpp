// libFuzzer harness for the connection settings JSON, in fake mode so that
// nothing goes on the network.
#include <cstdint>
#include <string>

#include "sftp/client/sftpc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int ready = twsftpc_use_fake(R"({"root":[{"name":"a","text":"x"}]})");
  if (ready != 0) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  if (twsftpc_connect_json(text.c_str()) == 0) twsftpc_session_json();
  twsftpc_disconnect();
  return 0;
}
