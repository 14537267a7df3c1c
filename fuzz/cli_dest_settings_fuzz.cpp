// libFuzzer harness for the command-line client's destinations and its
// settings merge: the input is split at NUL bytes into a destination, two
// settings files (held in memory, reached by their /proc paths) and the
// values of -o options; the destination is parsed alone, then the whole
// command line is parsed and the effective settings built as a run would
// (files merged in order, the destination and the overrides over them,
// members checked).
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/wipe.h"
#include "cli.h"
#include "cli_dest.h"

namespace {

// A file in memory holding text; -1 when it cannot be made.
int memfile(const std::string &text) {
  int fd = memfd_create("settings", MFD_CLOEXEC);
  if (fd >= 0 && !text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The client reports refusals through stdio's stderr; the fuzzer needs
  // none of them. Only that stream is replaced: the fuzzer's own reports
  // and the sanitizers' still reach the descriptor.
  if (FILE *devnull = fopen("/dev/null", "w")) stderr = devnull;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && parts.size() < 8) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  cli_destination d;
  cli_parse_destination(parts[0].c_str(), d);

  std::vector<int> fds;
  std::vector<std::string> args = {"twsftp"};
  for (size_t i = 1; i < parts.size() && i <= 2; i++) {
    int fd = memfile(parts[i]);
    if (fd < 0) continue;
    fds.push_back(fd);
    args.push_back("--settings");
    args.push_back("/proc/self/fd/" + std::to_string(fd));
  }
  for (size_t i = 3; i < parts.size(); i++) {
    args.push_back("-o");
    args.push_back(parts[i]);
  }
  if (!parts[0].empty() && parts[0][0] != '-') args.push_back(parts[0]);
  args.push_back("session");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A fresh getopt: no state of the previous input's command line is left.
  char prog[] = "x";
  char *none[] = {prog, nullptr};
  optind = 0;
  getopt(1, none, "");

  cli_options o;
  int at = 0;
  if (cli_parse_options(static_cast<int>(argv.size() - 1), argv.data(), o, &at) == k_run_command) {
    secret_buf out;
    bool pinned = false;
    cli_effective_settings(o, out, &pinned);
  }
  for (int fd : fds) close(fd);
  return 0;
}
