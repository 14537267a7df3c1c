// A client of ssh-agent (the agent protocol of draft-miller-ssh-agent):
// listing its Ed25519, RSA and ECDSA keys and asking it to sign, over the socket
// that SSH_AUTH_SOCK names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct agent_key {
  std::vector<uint8_t> blob;  // public-key blob
  std::string type;           // "ssh-ed25519", "ssh-rsa" or "ecdsa-sha2-nistp256/384/521"
  std::string comment;
};

// Whether the client knows keys of this type ("ssh-ed25519", "ssh-rsa",
// "ecdsa-sha2-nistp256/384/521"): as an agent's login key and as a host key.
bool key_type_supported(const std::string &type);

class agent_client {
 public:
  agent_client() = default;
  ~agent_client();
  agent_client(const agent_client &) = delete;
  agent_client &operator=(const agent_client &) = delete;

  // Bounds each request and its answer (an agent may ask its user to
  // confirm): the connection's time-out, TimeoutMs.  At least 1 ms.
  void set_timeout_ms(int ms) { timeout_ms_ = ms > 0 ? ms : 1; }
  // Connects to the agent's socket; false with the reason in *err.
  bool connect(const std::string &path, std::string *err);
  // Takes over fd, a stream already connected to an agent (or to what
  // plays one, as the fuzz harness does), in place of connect.
  void adopt(int fd);
  // The agent's Ed25519, RSA and ECDSA keys; false with the reason in *err
  // (refused, closed, garbage).  The keys of other types (certificates,
  // DSA, security keys) are left out, and listed in *unusable when it is
  // given.
  bool list(std::vector<agent_key> *out, std::string *err, std::vector<agent_key> *unusable = nullptr);
  // Signs data with the key of `blob` under alg ("ssh-ed25519",
  // "rsa-sha2-256", "rsa-sha2-512", an ECDSA key's own type): the signature blob (string algorithm,
  // string signature) into *sig, its algorithm checked against alg. False
  // with the reason in *err.
  bool sign(const std::vector<uint8_t> &blob, const char *alg, const uint8_t *data, size_t len,
            std::vector<uint8_t> *sig, std::string *err);

 private:
  bool roundtrip(const std::vector<uint8_t> &req, std::vector<uint8_t> *rep, std::string *err);
  int fd_ = -1;
  int timeout_ms_ = 15000;
};
