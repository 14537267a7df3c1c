// The sftp:// addresses the handler and the backend hand out: every awkward
// name gives an address a standard URL parser (Python's urllib.parse) reads
// back to the exact user, host, port and path bytes; a buffer too small is
// an error, never a cut address.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapters_fixture.h"
#include "twffa.h"
#include "twrch.h"

using namespace adapters_test;

namespace {

std::string hex(const std::string &b) {
  std::string o;
  char t[3];
  for (unsigned char c : b) {
    snprintf(t, sizeof t, "%02x", c);
    o += t;
  }
  return o;
}

// What urllib.parse makes of each address: one line per address,
// "scheme|user hex|host|port|path hex|query|fragment"; empty when Python is
// not there.
std::vector<std::string> parse_back(const std::vector<std::string> &addresses) {
  char tmpl[] = "/tmp/tw-address-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  FILE *f = fdopen(fd, "w");
  for (const auto &a : addresses) fprintf(f, "%s\n", a.c_str());
  fclose(f);
  const std::string script =
      "import sys, urllib.parse as u\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    s = u.urlsplit(line.rstrip('\\n'))\n"
      "    user = u.unquote_to_bytes(s.username or '').hex()\n"
      "    host = u.unquote(s.hostname or '')\n"
      "    print('|'.join([s.scheme, user, host, str(s.port), u.unquote_to_bytes(s.path).hex(), s.query, "
      "s.fragment]))\n";
  std::string cmd = "python3 " + std::string(tmpl) + ".py " + tmpl + " 2>/dev/null";
  {
    FILE *py = fopen((std::string(tmpl) + ".py").c_str(), "w");
    if (!py) return {};
    fputs(script.c_str(), py);
    fclose(py);
  }
  std::vector<std::string> out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[16384];
    while (fgets(line, sizeof line, p)) {
      std::string l = line;
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l);
    }
    if (pclose(p) != 0) out.clear();
  }
  remove(tmpl);
  remove((std::string(tmpl) + ".py").c_str());
  return out;
}

struct address_case {
  const char *why;
  std::string user, host;
  int port;
  std::string path;
  std::string want;  // the exact address
};

const std::vector<address_case> &awkward() {
  static const std::vector<address_case> cases = {
      {"space, '#', '?' and '%'", "u", "h", 22, "/Movies/100%41 #1 What?.mp4",
       "sftp://u@h/Movies/100%2541%20%231%20What%3F.mp4"},
      {"non-ASCII UTF-8", "u", "h", 22, "/m\xc3\xbasica/\xe2\x82\xac.mp3", "sftp://u@h/m%C3%BAsica/%E2%82%AC.mp3"},
      {"bytes that are not UTF-8", "u", "h", 22, "/a\xff%41\xc3\xa9", "sftp://u@h/a%FF%2541%C3%A9"},
      {"a cut sequence", "u", "h", 22, "/\xe2\x82", "sftp://u@h/%E2%82"},
      {"reserved characters", "u", "h", 22, "/a;b=c&d+e,f:g@h!$'()*[]", "sftp://u@h/a%3Bb%3Dc%26d%2Be%2Cf%3Ag%40h%21%24%27%28%29%2A%5B%5D"},
      {"unreserved characters stay", "u", "h", 22, "/A-z_0.9~/", "sftp://u@h/A-z_0.9~/"},
      {"a user with '@', ':' and a space", "al@ice:x y", "h", 2222, "/f", "sftp://al%40ice%3Ax%20y@h:2222/f"},
      {"a non-ASCII user", "j\xc3\xb6rg", "h", 22, "/f", "sftp://j%C3%B6rg@h/f"},
      {"no user", "", "h", 22, "/f", "sftp://h/f"},
      {"IPv6 literal", "u", "::1", 2222, "/x y", "sftp://u@[::1]:2222/x%20y"},
      {"IPv6 with a zone", "u", "fe80::1%eth0", 22, "/x", "sftp://u@[fe80::1%25eth0]/x"},
      {"IPv4 and port 0", "u", "127.0.0.1", 0, "/x", "sftp://u@127.0.0.1/x"},
      {"doubled slashes kept", "u", "h", 22, "//a//b", "sftp://u@h//a//b"},
      {"a relative path is made absolute", "u", "h", 22, "a b", "sftp://u@h/a%20b"},
  };
  return cases;
}

TEST(Address, AwkwardNamesParseBackToTheirExactBytes) {
  std::vector<std::string> got;
  for (const auto &c : awkward()) {
    char out[512];
    size_t n = sftpc_adapters::format_address(out, sizeof out, c.host.c_str(), c.port, c.path.c_str(),
                                              c.user.c_str());
    EXPECT_EQ(std::string(out), c.want) << c.why;
    EXPECT_EQ(n, c.want.size()) << c.why;
    got.push_back(out);
  }
  std::vector<std::string> parsed = parse_back(got);
  if (parsed.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(parsed.size(), awkward().size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    const address_case &c = awkward()[i];
    std::string path = c.path[0] == '/' ? c.path : "/" + c.path;
    std::string port = c.port == 0 || c.port == 22 ? "None" : std::to_string(c.port);
    // The host as urllib reads it, its zone's %25 decoded.
    std::string want = "sftp|" + hex(c.user) + "|" + c.host + "|" + port + "|" + hex(path) + "||";
    EXPECT_EQ(parsed[i], want) << c.why << ": " << got[i];
  }
}

// The address is written whole or not at all: the length it needs is
// returned either way.
TEST(Address, ABufferTooSmallHoldsNoCutAddress) {
  const std::string want = "sftp://u@h/a%20b";
  for (size_t n : {size_t{0}, size_t{1}, want.size() - 1, want.size(), want.size() + 1}) {
    char out[64];
    memset(out, 'Z', sizeof out);
    size_t need = sftpc_adapters::format_address(n ? out : nullptr, n, "h", 22, "/a b", "u");
    EXPECT_EQ(need, want.size()) << n;
    if (n > want.size()) {
      EXPECT_STREQ(out, want.c_str()) << n;
    } else if (n > 0) {
      EXPECT_STREQ(out, "") << n;
    }
  }
}

class AddressOfAdapters : public ::testing::Test {
 protected:
  void TearDown() override {
    twsftpc_disconnect();
    twsftpc_use_ssh();
  }
};

// The handler's stream address and the backend's locator of the same file
// follow the rule, and a locator that does not fit is refused.
TEST_F(AddressOfAdapters, HandlerAndBackendGiveTheSameAddress) {
  use_fake("{\"root\":[" + folder("Movies", file("100%41 #1 What?.mp4", 9)) + "]}");
  const std::string cfg = "{\"HostName\":\"h\",\"ServerPort\":2222,\"UserName\":\"al@ice\",\"Password\":\"pw\"}";
  const std::string want = "sftp://al%40ice@h:2222/Movies/100%2541%20%231%20What%3F.mp4";
  char out[4096];
  ASSERT_EQ(twrch_get()->stream_url(nullptr, cfg.c_str(), "{\"path\":\"/Movies/100%41 #1 What?.mp4\"}", out,
                                    sizeof out),
            TWRCH_OK)
      << out;
  EXPECT_EQ(std::string(out), "{\"url\":\"" + want + "\",\"size\":9}");
  EXPECT_EQ(std::string(out).find("pw"), std::string::npos);

  const twffa_backend *b = static_cast<const twffa_backend *>(twsftpc_twffa_backend());
  ASSERT_EQ(b->open(b->ctx, cfg.c_str()), 0);
  char loc[256];
  ASSERT_EQ(b->locator(b->ctx, "/Movies/100%41 #1 What?.mp4", loc, sizeof loc), 0);
  EXPECT_EQ(std::string(loc), want);
  // One byte short of the address and its NUL: an error, and no cut text.
  memset(loc, 'Z', sizeof loc);
  EXPECT_EQ(b->locator(b->ctx, "/Movies/100%41 #1 What?.mp4", loc, want.size()), TWFFA_INVALID_ARG);
  EXPECT_EQ(loc[0], '\0');
  EXPECT_EQ(b->locator(b->ctx, "/Movies/100%41 #1 What?.mp4", loc, want.size() + 1), 0);
  EXPECT_EQ(std::string(loc), want);
  b->close(b->ctx);
}

}  // namespace
