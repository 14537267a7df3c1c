// The manual page against the client's own usage text: every option and
// command --help lists is described in man/twsftp.1, and the page names no
// option the client does not have.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli_process.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";

std::string help_text() {
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, "/", {"--help"}, -1, &ofd, &efd);
  if (pid < 0) return "";
  return cli_test::collect(pid, ofd, efd, 30000).out;
}

std::set<std::string> matches(const std::string &text, const std::regex &re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(ManPage, DescribesEveryOptionAndCommandOfTheUsageText) {
  if (access(kBin.c_str(), X_OK) != 0) GTEST_SKIP() << kBin << " is not built";
  std::ifstream f(TW_SOURCE_DIR "/man/twsftp.1");
  ASSERT_TRUE(f) << "man/twsftp.1 missing";
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string man = ss.str();
  const std::string help = help_text();
  ASSERT_NE(help.find("options:"), std::string::npos) << help;
  const size_t commands_at = help.find("commands:");
  ASSERT_NE(commands_at, std::string::npos) << help;

  // Options: the long names of the option lines ("  -x, --name" or "      --name").
  const std::string options = help.substr(help.find("options:"), commands_at - help.find("options:"));
  std::set<std::string> in_help = matches(options, std::regex(R"(\n  (?:-., |    )--([a-z-]+))"));
  ASSERT_GT(in_help.size(), 10u) << options;
  // roff writes a dash in an option as \-.
  std::string plain_man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  std::set<std::string> in_man = matches(plain_man, std::regex(R"(\n\.B[IR]? (?:-. ", " )?--([a-z-]+))"));
  for (const std::string &o : in_help) EXPECT_TRUE(in_man.count(o)) << "--" << o << " is not in the manual page";
  for (const std::string &o : in_man) EXPECT_TRUE(in_help.count(o)) << "the manual page names --" << o << ", which twsftp lacks";

  // Commands: the first word of each command line, and of each one's
  // entry in the page (".B ls", ".BR get ...", ".BI realpath ...").
  std::set<std::string> cmds = matches(help.substr(commands_at), std::regex(R"(\n  ([a-z0-9]+)\b)"));
  ASSERT_GT(cmds.size(), 8u);
  const size_t man_cmds = plain_man.find(".SH COMMANDS");
  ASSERT_NE(man_cmds, std::string::npos);
  std::string section = plain_man.substr(man_cmds, plain_man.find(".SH", man_cmds + 1) - man_cmds);
  std::set<std::string> in_section = matches(section, std::regex(R"(\n\.TP\n\.B[IR]? ([a-z0-9]+))"));
  for (const std::string &c : cmds) EXPECT_TRUE(in_section.count(c)) << c << " is not among the manual's commands";
  for (const std::string &c : in_section) EXPECT_TRUE(cmds.count(c)) << "the manual describes " << c << ", which --help lacks";
}

}  // namespace
