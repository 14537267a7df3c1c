// libFuzzer harness for the command-line client's ssh-agent answers: the
// input, behind byte 0, is everything the "agent" sends back (one or more
// answers, length-prefixed or not); byte 0 picks listing the keys (bit 0
// clear) or a signature under one of three algorithms (bits 1-2), and the
// key of the request (a listed one when there is one).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000) return 0;  // the answer fits the socket's buffer
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (size > 1 && write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);  // the agent says nothing more
  agent_client agent;
  agent.set_timeout_ms(50);
  agent.adopt(sv[0]);
  std::string err;
  std::vector<agent_key> keys;
  if (data[0] & 1) {
    static const char *const algs[] = {"ssh-ed25519", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
    const uint8_t msg[] = {1, 2, 3, 4};
    std::vector<uint8_t> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'};
    std::vector<uint8_t> sig;
    agent.sign(blob, algs[(data[0] >> 1) & 3], msg, sizeof msg, &sig, &err);
  } else if (agent.list(&keys, &err) && !keys.empty()) {
    std::vector<uint8_t> sig;
    const uint8_t msg[] = {5};
    agent.sign(keys[0].blob, keys[0].type == "ssh-rsa" ? "rsa-sha2-512" : "ssh-ed25519", msg, sizeof msg, &sig,
               &err);
  }
  close(sv[1]);
  return 0;
}
