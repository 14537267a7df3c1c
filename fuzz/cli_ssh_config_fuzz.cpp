// libFuzzer harness for the ssh client configuration reader: the input's
// first line is the destination's host, the rest the text of a config file
// (Include lines point nowhere: the home folder does not exist).
#include <cstdint>
#include <string>
#include <vector>

#include "ssh_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t nl = in.find('\n');
  ssh_config_query q;
  q.host = in.substr(0, nl == std::string::npos ? in.size() : nl);
  q.user = "fuzz";
  q.local_user = "local";
  q.home = "/nonexistent-fuzz-home";
  ssh_host_config c;
  ssh_config_parse("fuzz", nl == std::string::npos ? "" : in.substr(nl + 1), q, c);
  std::vector<std::string> pats{q.host, "*", "!" + q.host};
  ssh_config_host_matches(pats, q.host);
  return 0;
}
