// The manual page against the client's own usage text: every option and
// command --help lists is described in man/twsftp.1, and the page names no
// option the client does not have.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"

namespace {

const std::string kBin = TW_BINARY_DIR "/twsftp";

std::string help_text() {
  int ofd = -1, efd = -1;
  pid_t pid = cli_test::spawn(kBin, "/", {"--help"}, -1, &ofd, &efd);
  if (pid < 0) return "";
  return cli_test::collect(pid, ofd, efd, 30000).out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The name after "--" at the start of `s` ("" when there is none).
std::string long_name(const std::string &s) {
  if (s.compare(0, 2, "--") != 0) return "";
  size_t e = 2;
  while (e < s.size() && (std::islower(static_cast<unsigned char>(s[e])) || s[e] == '-')) ++e;
  return s.substr(2, e - 2);
}

// The first word of `s`, of lower-case letters and digits.
std::string first_word(const std::string &s) {
  size_t e = 0;
  while (e < s.size() && (std::islower(static_cast<unsigned char>(s[e])) || std::isdigit(static_cast<unsigned char>(s[e])))) ++e;
  return s.substr(0, e);
}

// What follows ".B", ".BR" or ".BI" and a space on a roff line, with roff's
// "\-" read as "-"; "" for any other line.
std::string bold_rest(const std::string &roff) {
  std::string l;
  for (size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size() && roff[i + 1] == '-') ++i;
    l.push_back(roff[i]);
  }
  for (const char *m : {".BR ", ".BI ", ".B "})
    if (l.compare(0, std::strlen(m), m) == 0) return l.substr(std::strlen(m));
  return "";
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
  ASSERT_NE(help.find("commands:"), std::string::npos) << help;

  // Options: the long names of the option lines ("  -x, --name" or "      --name").
  std::set<std::string> in_help, cmds, in_man, in_section;
  bool in_options = false, in_commands = false;
  for (const std::string &l : lines_of(help)) {
    if (l == "options:") in_options = true;
    if (l == "commands:") in_options = false, in_commands = true;
    if (in_options && l.size() > 2) {
      std::string t = l.substr(l.find_first_not_of(' '));
      if (t.size() > 4 && t[0] == '-' && t[1] != '-' && t.compare(2, 2, ", ") == 0) t = t.substr(4);
      if (!long_name(t).empty()) in_help.insert(long_name(t));
    }
    // Commands: two spaces, then the name (continuation lines have more).
    if (in_commands && l.size() > 2 && l.compare(0, 2, "  ") == 0 && l[2] != ' ' && !first_word(l.substr(2)).empty())
      cmds.insert(first_word(l.substr(2)));
  }
  ASSERT_GT(in_help.size(), 10u) << help;
  ASSERT_GT(cmds.size(), 8u) << help;
  bool man_commands = false;
  std::string prev;
  for (const std::string &l : lines_of(man)) {
    if (l.compare(0, 4, ".SH ") == 0) man_commands = l == ".SH COMMANDS";
    std::string rest = bold_rest(l);
    // ".BR \\-x ", " \\-\\-name": the short letter, then the long name.
    static const std::string k_between = " \", \" ";
    if (rest.size() > 8 && rest[0] == '-' && rest[1] != '-' && rest.compare(2, k_between.size(), k_between) == 0)
      rest = rest.substr(2 + k_between.size());
    if (!long_name(rest).empty()) in_man.insert(long_name(rest));
    if (man_commands && prev == ".TP" && !first_word(bold_rest(l)).empty()) in_section.insert(first_word(bold_rest(l)));
    prev = l;
  }
  for (const std::string &o : in_help) EXPECT_TRUE(in_man.count(o)) << "--" << o << " is not in the manual page";
  for (const std::string &o : in_man) EXPECT_TRUE(in_help.count(o)) << "the manual page names --" << o << ", which twsftp lacks";
  for (const std::string &c : cmds) EXPECT_TRUE(in_section.count(c)) << c << " is not among the manual's commands";
  for (const std::string &c : in_section) EXPECT_TRUE(cmds.count(c)) << "the manual describes " << c << ", which --help lacks";
}

}  // namespace
