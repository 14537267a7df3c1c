// libFuzzer harness for the host handler's settings and entry texts, over
// the fake server: the input is "settings\0folder-or-entry", the first byte
// picking list or stream_url.
#include <cstdint>
#include <string>

#include "sftp/client/sftpc_internal.h"
#include "twrch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int ready = twsftpc_use_fake(
      R"({"root":[{"name":"m","children":[{"name":"a.mp3","size":9},{"name":".h","size":1}]},{"name":"t","text":"x"}]})");
  if (ready != 0 || size == 0) return 0;
  std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t cut = in.find('\0');
  std::string settings = in.substr(0, cut), arg = cut == std::string::npos ? "" : in.substr(cut + 1);
  char out[16384];
  const twrch_handler *h = twrch_get();
  if (data[0] & 1) h->stream_url(nullptr, settings.c_str(), arg.c_str(), out, sizeof out);
  else h->list(nullptr, settings.c_str(), arg.c_str(), out, sizeof out);
  twsftpc_disconnect();
  return 0;
}
