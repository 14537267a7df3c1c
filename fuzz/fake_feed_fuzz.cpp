// libFuzzer harness for the fake server's request handling: the input is
// the client's request stream, answered from a small fixed tree.
#include <cstdint>

#include "sftp/client/sftpc_internal.h"

static const char kTree[] = R"({"root":[{"name":"docs","children":[{"name":"a.txt","text":"hello"},)"
                            R"({"name":"sub","children":[]}]},{"name":"gen","size":100000},)"
                            R"({"name":"link","target":"/docs/a.txt"},{"name":"loop","target":"/loop"}]})";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One server for the whole run: handles and the version live on between
  // calls, as in a session.
  static sf_fake_server *const f = new sf_fake_server{};
  if (!sf_fake_loaded(*f) && sf_fake_start(*f, kTree) != 0) return 0;
  sf_buf out{};
  sf_fake_feed(*f, data, size, &out);
  sf_buf_free(&out);
  return 0;
}
