// The commands that ask the session about paths: ls, stat, realpath,
// readlink and session. Server text reaches the terminal only through
// cli_text.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/tw_json.h"
#include "cli.h"
#include "cli_text.h"
#include "sftp/client/sftpc_internal.h"
#include "twsftpc.h"

namespace {

constexpr size_t k_stat_answer_max = 8192;  // twsftpc_stat's JSON answer

// Division drops the milliseconds and the format drops the seconds, so 90061000 gives 90061 s and
// prints "1970-01-02 01:01". A four-digit year makes 16 characters, the width of the table's date
// column. A time gmtime_r cannot express comes back as "?".
std::string fmt_time_ms(long long ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  tm g{};
  char buf[32];
  if (!gmtime_r(&t, &g) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &g) == 0) return "?";
  return buf;
}

// Prints the path the library answers for the one PATH argument.
int path_query(const cli_cmd_args &a, int (*fn)(const char *, char *, int)) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {}, flags, pos) || pos.size() != 1) return cli_usage_error("%s: needs one PATH", a.argv[0]);
  // Made absolute before the call, so a failure message names the resolved path and not what was
  // typed.
  std::string path = cli_remote_path(pos[0]);
  char out[k_path_max];
  int rc = fn(path.c_str(), out, sizeof out);
  if (rc < 0) return cli_path_fail(a.argv[0], path, rc);
  std::printf("%s\n", cli_text(out).c_str());
  return k_exit_ok;
}

// One line of ls's table.
struct ls_row {
  std::string name;  // as the server gave it (sorted on these bytes)
  std::string target;  // ls -l: a link's target
  // Points at string literals only, so rows can be copied and sorted without owning it.
  const char *type = "-";
  std::string size, when;
};

// Turns one JSON object into a row. A listing item has its name under "name" and a stat answer
// under "path", hence `name_member`. A member that is missing or of another type becomes a
// placeholder, so one odd item does not stop the table.
ls_row row_of(const tw_json::Value &it, const char *name_member) {
  const tw_json::Value *name = tw_json::member(it, name_member);
  const tw_json::Value *folder = tw_json::member(it, "folder");
  const tw_json::Value *size = tw_json::member(it, "size");
  const tw_json::Value *mt = tw_json::member(it, "mtime_ms");
  const tw_json::Value *dangling = tw_json::member(it, "dangling");
  ls_row r;
  if (name && name->IsString())
    r.name.assign(name->GetString(), name->GetStringLength());
  else
    r.name.assign(1, '?');
  r.size = size && size->IsInt64() ? std::to_string(size->GetInt64()) : "-";
  r.when = mt && mt->IsInt64() ? fmt_time_ms(mt->GetInt64()) : "-";
  bool dir = folder && folder->IsBool() && folder->GetBool();
  // A dangling link has no target to take a type from, so "l" wins over the folder flag.
  r.type = dangling && dangling->IsTrue() ? "l" : dir ? "d" : "-";
  return r;
}

// Sorts the caller's rows in place by bytes, so "Zoo" comes before "apple". Afterwards a row's
// index no longer matches its place in the listing, so anything looked up by index must be filled
// in before this call.
void print_rows(std::vector<ls_row> &rows) {
  std::sort(rows.begin(), rows.end(), [](const ls_row &x, const ls_row &y) { return x.name < y.name; });
  std::printf("%-4s %14s  %-16s  %s\n", "TYPE", "SIZE", "MODIFIED (UTC)", "NAME");
  for (const ls_row &r : rows)
    std::printf("%-4s %14s  %-16s  %s%s%s\n", r.type, r.size.c_str(), r.when.c_str(),
                cli_text(r.name.data(), r.name.size()).c_str(), r.target.empty() ? "" : " -> ",
                cli_text(r.target.data(), r.target.size()).c_str());
}

// ls of a PATH that is not a folder: the file alone, as sftp lists it.
// Returns -1 when `path` is no file either (the listing's failure stands).
int ls_file(const std::string &path, const std::string &shown_name, bool json) {
  char out[k_stat_answer_max];
  if (twsftpc_stat(path.c_str(), out, sizeof out) < 0) return -1;
  tw_json::Document doc;
  if (!tw_json::parse(out, doc, false) || !doc.IsObject()) return -1;
  const tw_json::Value *folder = tw_json::member(doc, "folder");
  // The path is a folder after all, so the listing failed for some other reason and the caller
  // reports that one.
  if (folder && folder->IsTrue()) return -1;
  if (json) {
    std::printf("%s\n", out);
    return k_exit_ok;
  }
  std::vector<ls_row> rows{row_of(doc, "path")};
  // The stat answer carries the full path; the row shows the name the caller chose, which is the
  // argument as typed when there was one.
  rows[0].name = shown_name;
  print_rows(rows);
  return k_exit_ok;
}

}  // namespace

int cli_cmd_ls(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--json", "-a", "--all", "-l", "--long"}, flags, pos) || pos.size() > 1)
    return cli_usage_error("ls: bad arguments");
  const bool json = cli_has_flag(flags, "--json");
  const bool all = cli_has_flag(flags, "-a") || cli_has_flag(flags, "--all");
  const bool long_form = cli_has_flag(flags, "-l") || cli_has_flag(flags, "--long");
  const std::string path = cli_remote_path(pos.empty() ? "." : pos[0]);
  sftpc_set_show_hidden(sftpc_default(), all);
  int rc = twsftpc_list(path.c_str());
  if (rc < 0) {
    // Not a folder: a file is listed alone; otherwise the listing's message.
    std::string msg = twsftpc_last_error();
    // Message and code are both taken before ls_file, because its stat call may replace them. A
    // code of 0 falls back to `rc` in the message below.
    int code = twsftpc_last_code();
    int frc = ls_file(path, pos.empty() ? path : pos[0], json);
    if (frc >= 0) return frc;
    std::fprintf(stderr, "twsftp: ls %s: %s (%s)\n", cli_text(path.c_str()).c_str(), cli_text(msg.c_str()).c_str(),
                 twsftpc_strerror(code ? code : rc));
    return k_exit_fail;
  }
  const char *json_text = twsftpc_list_json();
  // Leaves before the table is built, so -l has no effect here and the hidden count is not printed
  // after the JSON.
  if (json) {
    std::printf("%s\n", json_text);
    return k_exit_ok;
  }
  tw_json::Document doc;
  const tw_json::Value *items = nullptr;
  if (tw_json::parse(json_text, doc, false)) items = tw_json::member(doc, "items");
  // `items` is still null when the text did not parse, so this one test covers bad JSON, a missing
  // member and a wrong type.
  if (!items || !items->IsArray()) {
    std::fprintf(stderr, "twsftp: ls: unreadable listing\n");
    return k_exit_fail;
  }
  std::vector<ls_row> rows;
  for (const auto &it : items->GetArray()) rows.push_back(row_of(it, "name"));
  if (long_form) {
    // The listing shows a link with its target's attributes; -l marks it and
    // names the target, asked for links only.
    const sf_listing &l = sftpc_default().listing;
    // Row i is paired with listing item i, which holds only while the rows are in the order of
    // "items"; print_rows sorts them later.
    for (size_t i = 0; i < rows.size(); ++i) {
      const sf_list_item *it = sftpc_list_item(l, static_cast<int>(i));
      if (!it || !it->is_link) continue;
      char target[k_path_max];
      rows[i].type = "l";
      // A failed readlink is not fatal: the row keeps its "l" and is printed without an arrow.
      if (twsftpc_readlink(sftpc_item_path(l, *it), target, sizeof target) >= 0) rows[i].target = target;
    }
  }
  print_rows(rows);
  int hidden = twsftpc_list_hidden_count();
  if (hidden > 0) std::printf("(%d hidden; ls -a shows them)\n", hidden);
  return k_exit_ok;
}

int cli_cmd_stat(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--json"}, flags, pos) || pos.size() != 1) return cli_usage_error("stat: needs one PATH");
  std::string path = cli_remote_path(pos[0]);
  char out[k_stat_answer_max];
  int rc = twsftpc_stat(path.c_str(), out, sizeof out);
  if (rc < 0) return cli_path_fail("stat", path, rc);
  if (cli_has_flag(flags, "--json")) {
    std::printf("%s\n", out);
    return k_exit_ok;
  }
  tw_json::Document doc;
  if (!tw_json::parse(out, doc, false) || !doc.IsObject()) {
    std::fprintf(stderr, "twsftp: stat: unreadable answer\n");
    return k_exit_fail;
  }
  const tw_json::Value *p = tw_json::member(doc, "path");
  const tw_json::Value *folder = tw_json::member(doc, "folder");
  const tw_json::Value *size = tw_json::member(doc, "size");
  const tw_json::Value *mt = tw_json::member(doc, "mtime_ms");
  const tw_json::Value *perm = tw_json::member(doc, "permissions");
  if (p && p->IsString()) std::printf("path:        %s\n", cli_text(p->GetString(), p->GetStringLength()).c_str());
  // Printed even when "folder" is missing, then as "file"; the other lines are left out when their
  // member is absent or of the wrong type.
  std::printf("type:        %s\n", folder && folder->IsBool() && folder->GetBool() ? "folder" : "file");
  if (size && size->IsInt64()) std::printf("size:        %lld\n", static_cast<long long>(size->GetInt64()));
  if (mt && mt->IsInt64()) std::printf("modified:    %s UTC\n", fmt_time_ms(mt->GetInt64()).c_str());
  // Shown in octal after a literal 0, so 420 prints as 0644.
  if (perm && tw_json::is_integer(*perm)) std::printf("permissions: 0%o\n", tw_json::low32(*perm));
  return k_exit_ok;
}

int cli_cmd_realpath(const cli_cmd_args &a) { return path_query(a, twsftpc_realpath); }
int cli_cmd_readlink(const cli_cmd_args &a) { return path_query(a, twsftpc_readlink); }

int cli_cmd_pwd(const cli_cmd_args &a) {
  // argv[0] is the command's own name, so a count of 1 means no arguments.
  if (a.argc != 1) return cli_usage_error("pwd: takes no arguments");
  // cli_login_folder falls back to "/" when the server gives no absolute path, so pwd prints that
  // and still succeeds.
  std::printf("%s\n", cli_text(cli_login_folder().c_str()).c_str());
  return k_exit_ok;
}

int cli_cmd_session(const cli_cmd_args &a) {
  if (a.argc != 1) return cli_usage_error("session: takes no arguments");
  std::printf("%s\n", twsftpc_session_json());
  return k_exit_ok;
}
