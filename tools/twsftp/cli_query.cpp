// The commands that ask the session about paths: ls, stat, realpath,
// readlink and session. Server text reaches the terminal only through
// cli_text.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/tw_json.h"
#include "cli.h"
#include "cli_text.h"
#include "twsftpc.h"

namespace {

constexpr size_t k_stat_answer_max = 8192;  // twsftpc_stat's JSON answer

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
  char out[k_path_max];
  int rc = fn(pos[0], out, sizeof out);
  if (rc < 0) return cli_lib_fail(a.argv[0], rc);
  std::printf("%s\n", cli_text(out).c_str());
  return k_exit_ok;
}

}  // namespace

int cli_cmd_ls(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--json"}, flags, pos) || pos.size() > 1) return cli_usage_error("ls: bad arguments");
  const char *path = pos.empty() ? "/" : pos[0];
  int rc = twsftpc_list(path);
  if (rc < 0) return cli_lib_fail("ls", rc);
  const char *json = twsftpc_list_json();
  if (cli_has_flag(flags, "--json")) {
    std::printf("%s\n", json);
    return k_exit_ok;
  }
  tw_json::Document doc;
  const tw_json::Value *items = nullptr;
  if (tw_json::parse(json, doc, false)) items = tw_json::member(doc, "items");
  if (!items || !items->IsArray()) {
    std::fprintf(stderr, "twsftp: ls: unreadable listing\n");
    return k_exit_fail;
  }
  std::printf("%-4s %14s  %-16s  %s\n", "TYPE", "SIZE", "MODIFIED (UTC)", "NAME");
  for (const auto &it : items->GetArray()) {
    const tw_json::Value *name = tw_json::member(it, "name");
    const tw_json::Value *folder = tw_json::member(it, "folder");
    const tw_json::Value *size = tw_json::member(it, "size");
    const tw_json::Value *mt = tw_json::member(it, "mtime_ms");
    std::string sz = size && size->IsInt64() ? std::to_string(size->GetInt64()) : "-";
    std::string when = mt && mt->IsInt64() ? fmt_time_ms(mt->GetInt64()) : "-";
    std::string nm = name && name->IsString() ? cli_text(name->GetString(), name->GetStringLength()) : "?";
    bool dir = folder && folder->IsBool() && folder->GetBool();
    const tw_json::Value *dangling = tw_json::member(it, "dangling");
    const char *type = dangling && dangling->IsTrue() ? "l" : dir ? "d" : "-";
    std::printf("%-4s %14s  %-16s  %s\n", type, sz.c_str(), when.c_str(), nm.c_str());
  }
  int hidden = twsftpc_list_hidden_count();
  if (hidden > 0) std::printf("(%d hidden)\n", hidden);
  return k_exit_ok;
}

int cli_cmd_stat(const cli_cmd_args &a) {
  std::vector<std::string> flags;
  std::vector<const char *> pos;
  if (!cli_split_args(a, {"--json"}, flags, pos) || pos.size() != 1) return cli_usage_error("stat: needs one PATH");
  char out[k_stat_answer_max];
  int rc = twsftpc_stat(pos[0], out, sizeof out);
  if (rc < 0) return cli_lib_fail("stat", rc);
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
  std::printf("type:        %s\n", folder && folder->IsBool() && folder->GetBool() ? "folder" : "file");
  if (size && size->IsInt64()) std::printf("size:        %lld\n", static_cast<long long>(size->GetInt64()));
  if (mt && mt->IsInt64()) std::printf("modified:    %s UTC\n", fmt_time_ms(mt->GetInt64()).c_str());
  if (perm && tw_json::is_integer(*perm)) std::printf("permissions: 0%o\n", tw_json::low32(*perm));
  return k_exit_ok;
}

int cli_cmd_realpath(const cli_cmd_args &a) { return path_query(a, twsftpc_realpath); }
int cli_cmd_readlink(const cli_cmd_args &a) { return path_query(a, twsftpc_readlink); }

int cli_cmd_session(const cli_cmd_args &a) {
  if (a.argc != 1) return cli_usage_error("session: takes no arguments");
  std::printf("%s\n", twsftpc_session_json());
  return k_exit_ok;
}
