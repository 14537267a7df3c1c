// libFuzzer harness for the command-line client's known_hosts reader: the
// input is the file (held in memory, reached by its /proc path), judged for
// an Ed25519 key of two hosts, one on the default port and one on another,
// and asked for the key types it knows.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "known_hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("known_hosts", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // An Ed25519 public-key blob: string "ssh-ed25519", string 32 bytes.
  uint8_t blob[51] = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
  for (int i = 0; i < 32; i++) blob[19 + i] = static_cast<uint8_t>(i * 7 + 1);
  static const struct {
    const char *host;
    int port;
  } hosts[] = {{"example.org", 22}, {"127.0.0.1", 2222}};
  for (const auto &h : hosts) {
    kh_result r;
    std::string err;
    kh_check(path, h.host, h.port, "ssh-ed25519", blob, sizeof blob, &r, &err);
    kh_known_types(path, h.host, h.port);
  }
  close(fd);
  return 0;
}
