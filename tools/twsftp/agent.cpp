// ssh-agent requests and replies: each message is a uint32 length and that
// many bytes, the first of them the message type.
#include "agent.h"

#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wire/buf.h"

namespace {

// Talks to an ssh-agent over a Unix stream socket. connect or adopt supplies the descriptor; list
// and sign then build a request body, pass it through roundtrip and parse the reply. roundtrip
// adds the length prefix and hands one absolute deadline to write_all and read_all, which wait in
// wait_fd before each transfer. A reply it returns has at least one byte, which is why callers may
// look at its type at once. Both callers refuse a reply with bytes left over.
constexpr uint8_t k_agent_failure = 5;
constexpr uint8_t k_request_identities = 11;
constexpr uint8_t k_identities_answer = 12;
constexpr uint8_t k_sign_request = 13;
constexpr uint8_t k_sign_response = 14;
// SIGN_REQUEST flags choosing the RSA signature hash.
constexpr uint32_t k_flag_rsa_sha2_256 = 2;
constexpr uint32_t k_flag_rsa_sha2_512 = 4;

constexpr uint32_t k_reply_max = 256u << 10;  // longer replies are garbage
constexpr uint32_t k_keys_max = 1024;
// Waits for fd until the deadline of the request (CLOCK_MONOTONIC ms).
uint64_t now_ms() {
  // The monotonic clock is not moved by changes to the system time, so a deadline keeps its
  // meaning. 2 s and 500000000 ns give 2500.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// True means poll reported something, which may also be a hang-up or an error; the send or recv
// that follows finds out which. The deadline is absolute, so retries after signals do not lengthen
// the wait.
bool wait_fd(int fd, short ev, uint64_t deadline) {
  pollfd p{fd, ev, 0};
  int r;
  do {
    const uint64_t now = now_ms();
    if (now >= deadline) return false;
    const uint64_t left = deadline - now;
    // One poll waits at most 1000000 ms, which keeps the cast in range. With 2500000 ms left, the
    // loop polls again after each empty round until the deadline.
    r = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
  } while ((r < 0 && errno == EINTR) || (r == 0 && now_ms() < deadline));
  // poll does not set errno when it times out; roundtrip needs this value to tell a late agent
  // from a closed one.
  if (r == 0) errno = ETIMEDOUT;
  return r > 0;
}

// send may take only part of the data, so the loop moves on by what was accepted.
bool write_all(int fd, const uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, writing to an agent that has closed would raise SIGPIPE and by default
    // end the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t *p, size_t n, uint64_t deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the agent closed the stream before n bytes came; errno is then not set by recv.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string cstr_of(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

}  // namespace

// An adopted descriptor is owned like a connected one and is closed here too.
agent_client::~agent_client() {
  if (fd_ >= 0) close(fd_);
}

bool agent_client::connect(const std::string &path, std::string *err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, since the copy below includes the terminating
  // NUL.
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    *err = "ssh-agent: bad socket path";
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps programs started later from inheriting the agent connection.
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    *err = "ssh-agent: cannot connect to " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The descriptor held before is closed first, so fd must be a different one.
void agent_client::adopt(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// On success *rep holds the message body without its length prefix, starting with the type byte.
bool agent_client::roundtrip(const std::vector<uint8_t> &req, std::vector<uint8_t> *rep, std::string *err) {
  if (fd_ < 0) {
    *err = "ssh-agent: not connected";
    return false;
  }
  // Length and body in one write: an agent may answer (and close) as soon as
  // it has read the length.
  std::vector<uint8_t> framed = {uint8_t(req.size() >> 24), uint8_t(req.size() >> 16), uint8_t(req.size() >> 8),
                                 uint8_t(req.size())};
  framed.insert(framed.end(), req.begin(), req.end());
  uint8_t len[4];
  // One deadline for the request and its whole answer.
  const uint64_t deadline = now_ms() + static_cast<uint64_t>(timeout_ms_);
  const std::string late = "ssh-agent: no answer within " + std::to_string(timeout_ms_) + " ms";
  // Cleared so that a time-out left in errno by earlier work is not reported for this request.
  errno = 0;
  if (!write_all(fd_, framed.data(), framed.size(), deadline)) {
    *err = errno == ETIMEDOUT ? late : "ssh-agent: the request could not be sent";
    return false;
  }
  if (!read_all(fd_, len, 4, deadline)) {
    *err = errno == ETIMEDOUT ? late : "ssh-agent: closed without an answer";
    return false;
  }
  // The length is big-endian: bytes 0, 0, 1, 2 give 258.
  uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  // Checked before the resize, so a bad length cannot cause a huge allocation; refusing 0
  // guarantees that rep[0] exists for the callers.
  if (n == 0 || n > k_reply_max) {
    *err = "ssh-agent: answer of " + std::to_string(n) + " bytes";
    return false;
  }
  rep->resize(n);
  errno = 0;
  if (!read_all(fd_, rep->data(), n, deadline)) {
    *err = errno == ETIMEDOUT ? late : "ssh-agent: closed in the middle of an answer";
    return false;
  }
  return true;
}

bool key_type_supported(const std::string &type) {
  static const char *const known[] = {"ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                      "ecdsa-sha2-nistp521"};
  // The whole name must match, so a certificate type that merely begins with "ssh-rsa" is not
  // supported.
  for (const char *k : known)
    if (type == k) return true;
  return false;
}

bool agent_client::list(std::vector<agent_key> *out, std::string *err, std::vector<agent_key> *unusable) {
  out->clear();
  if (unusable) unusable->clear();
  std::vector<uint8_t> rep;
  if (!roundtrip({k_request_identities}, &rep, err)) return false;
  // Tested before parsing, because a refusal carries no key count and would otherwise be reported
  // as garbled.
  if (rep[0] == k_agent_failure) {
    *err = "ssh-agent: refused to list its keys";
    return false;
  }
  rbuf r;
  rb_init(&r, rep.data(), rep.size());
  uint8_t t = rb_u8(&r);
  uint32_t nkeys = rb_u32(&r);
  if (r.err || t != k_identities_answer || nkeys > k_keys_max) {
    *err = "ssh-agent: garbled key list";
    return false;
  }
  for (uint32_t i = 0; i < nkeys; i++) {
    size_t bl = 0, cl = 0;
    const uint8_t *b = rb_str(&r, &bl);
    const uint8_t *c = rb_str(&r, &cl);
    if (r.err) {
      *err = "ssh-agent: garbled key list";
      out->clear();
      return false;
    }
    // A second reader looks inside the blob, whose first string is the key type.
    rbuf kr;
    rb_init(&kr, b, bl);
    size_t tl = 0;
    const uint8_t *tp = rb_str(&kr, &tl);
    // A blob without a readable type is dropped from both lists, and the remaining keys are still
    // read.
    if (kr.err) continue;
    std::string type = cstr_of(tp, tl);
    if (!key_type_supported(type)) {  // certificates, DSA, security keys ... are not ours
      if (unusable) unusable->push_back({std::vector<uint8_t>(b, b + bl), type, cstr_of(c, cl)});
      continue;
    }
    out->push_back({std::vector<uint8_t>(b, b + bl), type, cstr_of(c, cl)});
  }
  // Bytes after the last counted key mean the count and the content disagree, so no keys are
  // handed out.
  if (rb_left(&r) != 0) {
    *err = "ssh-agent: garbled key list";
    out->clear();
    return false;
  }
  return true;
}

bool agent_client::sign(const std::vector<uint8_t> &blob, const char *alg, const uint8_t *data, size_t len,
                        std::vector<uint8_t> *sig, std::string *err) {
  // Stays 0 for Ed25519 and ECDSA, which have no choice of hash to make here.
  uint32_t flags = 0;
  if (std::strcmp(alg, "rsa-sha2-256") == 0) flags = k_flag_rsa_sha2_256;
  if (std::strcmp(alg, "rsa-sha2-512") == 0) flags = k_flag_rsa_sha2_512;
  wbuf_scope m;
  wb_u8(&m.b, k_sign_request);
  wb_str(&m.b, blob.data(), blob.size());
  wb_str(&m.b, data, len);
  wb_u32(&m.b, flags);
  // One check after the last append covers the whole message, before its bytes are copied out.
  if (m.b.oom) {
    *err = "ssh-agent: out of memory";
    return false;
  }
  std::vector<uint8_t> rep;
  if (!roundtrip(std::vector<uint8_t>(m.b.p, m.b.p + m.b.len), &rep, err)) return false;
  if (rep[0] == k_agent_failure) {
    *err = "ssh-agent: refused to sign";
    return false;
  }
  rbuf r;
  rb_init(&r, rep.data(), rep.size());
  uint8_t t = rb_u8(&r);
  size_t sl = 0;
  const uint8_t *s = rb_str(&r, &sl);
  if (r.err || t != k_sign_response || rb_left(&r) != 0) {
    *err = "ssh-agent: garbled signature";
    return false;
  }
  // An agent that ignores the flags answers with another algorithm (an RSA
  // key's SHA-1 "ssh-rsa"), which the server would refuse.
  rbuf sr;
  // The signature is itself a blob that starts with the algorithm's name.
  rb_init(&sr, s, sl);
  size_t al = 0;
  const uint8_t *a = rb_str(&sr, &al);
  if (sr.err || cstr_of(a, al) != alg) {
    *err = std::string("ssh-agent: signed with another algorithm than ") + alg;
    return false;
  }
  // Keeps the algorithm name and signature together, without the outer length. *sig is written
  // only here, so a failure leaves it as it was.
  sig->assign(s, s + sl);
  return true;
}
