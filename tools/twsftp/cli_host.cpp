// The host-adapter commands of twsftp: "host" runs one operation of the
// remote-content handler the way a host would and prints its document;
// "browse" registers the library's SFTP backend with a folder-adapter
// framework and pages through a folder, printing each page as it arrives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/sftpc_adapters.h"
#include "base/tw_json.h"
#include "cli.h"
#include "cli_text.h"
#include "twffa_host.h"
#include "twrch.h"
#include "twsftpc.h"

namespace {

constexpr size_t k_doc_first = 1 << 16;
// Starting at 64 KiB and growing fourfold, the fifth growth lands exactly on 64 MiB, which is the
// last size tried.
constexpr size_t k_doc_max = 64u << 20;  // a listing of 50000 long names fits

const char *twrch_name(int rc) {
  static const char *const names[] = {"OK",          "E_AUTH",    "E_NOTFOUND",      "E_RATE",
                                      "E_NETWORK",   "E_PROTOCOL", "E_NOTSUPPORTED", "E_REFUSED_WRITE",
                                      "E_CONFIG",    "E_BUFFER",   "E_HOSTKEY"};
  constexpr int last = (int)(sizeof names / sizeof names[0]) - 1;
  return rc <= 0 && rc >= -last ? names[-rc] : "E_UNKNOWN";
}

// ": <message>" of a handler's error document {"error":...}, made harmless,
// or "" when it holds none. The handler works on connections of its own, so
// its document is where the client's cause (a refused host key, say) is.
std::string document_cause(const char *doc) {
  tw_json::Document d;
  if (!tw_json::parse(doc, d, true) || !d.IsObject()) return "";
  const tw_json::Value *e = tw_json::member(d, "error");
  return e && e->IsString() && *e->GetString() ? ": " + cli_text(e->GetString()) : "";
}

// The size a TWRCH_E_BUFFER document asks for
// ({"error":"buffer too small","needed":N}), or 0 when it names none.
size_t needed_size(const char *doc) {
  const char *key = "\"needed\":";
  if (strncmp(doc, "{\"error\":\"buffer too small\",", 30) != 0) return 0;
  const char *at = strstr(doc, key);
  if (!at) return 0;
  char *end = nullptr;
  unsigned long long v = strtoull(at + strlen(key), &end, 10);
  return end && *end == '}' ? static_cast<size_t>(v) : 0;
}

// Runs `op` with a growing output buffer until its document fits: of the
// size the handler says it needs, or four times the last one when it says
// none.
template <class Op>
int run_handler(const char *what, Op op) {
  std::vector<char> out(k_doc_first);
  int rc;
  for (;;) {
    out[0] = 0;
    rc = op(out.data(), (int)out.size());
    if (rc != TWRCH_E_BUFFER || out.size() >= k_doc_max) break;
    size_t next = needed_size(out.data());
    if (next <= out.size()) next = out.size() * 4;
    if (next > k_doc_max) next = k_doc_max;
    out.assign(next, 0);
  }
  std::string cause = rc == TWRCH_OK ? "" : document_cause(out.data());
  // The handler keeps its connection for a next operation; this process has
  // none, so it closes it now.
  twsftpc_disconnect();
  if (out[0]) std::printf("%s\n", out.data());
  if (rc == TWRCH_OK) return k_exit_ok;
  std::fprintf(stderr, "twsftp: host %s: TWRCH_%s (%d)%s\n", what, twrch_name(rc), rc, cause.c_str());
  return k_exit_fail;
}

void print_page(int page, int from, int to, int more) {
  std::printf("page %d: %d entries%s\n", page, to - from, more ? ", more follow" : "");
  for (int i = from; i < to; ++i) {
    const twffa_item *it = twffa_item_at(i);
    long long size = twffa_item_size(it);
    char sz[24] = "-";
    if (size >= 0) std::snprintf(sz, sizeof sz, "%lld", size);
    std::printf("%c %12s  %s\n", twffa_item_is_folder(it) ? 'd' : '-', sz, cli_text(twffa_item_path(it)).c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int cli_cmd_host(const struct cli_ctx *ctx, int argc, char **argv) {
  if (argc < 2) return cli_usage_error("host: needs validate, list [FOLDER] or stream ENTRY_JSON");
  const twrch_handler *h = twrch_get();
  const char *sub = argv[1];
  const char *settings = ctx->settings_json;
  if (std::strcmp(sub, "validate") == 0) {
    if (argc != 2) return cli_usage_error("host validate: takes no arguments");
    return run_handler("validate", [&](char *out, int cap) { return h->validate(nullptr, settings, out, cap); });
  }
  if (std::strcmp(sub, "list") == 0) {
    if (argc > 3) return cli_usage_error("host list: takes at most one FOLDER");
    const char *folder = argc == 3 ? argv[2] : nullptr;
    return run_handler("list", [&](char *out, int cap) { return h->list(nullptr, settings, folder, out, cap); });
  }
  if (std::strcmp(sub, "stream") == 0) {
    if (argc != 3) return cli_usage_error("host stream: needs one ENTRY_JSON");
    const char *entry = argv[2];
    return run_handler("stream", [&](char *out, int cap) { return h->stream_url(nullptr, settings, entry, out, cap); });
  }
  return cli_usage_error("host: needs validate, list [FOLDER] or stream ENTRY_JSON");
}

// Entries asked for per page unless --page-size says otherwise, and the
// framework's accepted range (twffa_set_page_size).
constexpr int k_browse_page_size = 256;
constexpr long k_browse_page_max = 65536;
constexpr char k_page_size_usage[] = "browse: --page-size needs a number from 1 to 65536";

int cli_cmd_browse(const struct cli_ctx *ctx, int argc, char **argv) {
  const char *path = nullptr;
  int page_size = k_browse_page_size;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page-size") == 0) {
      if (i + 1 >= argc) return cli_usage_error("%s", k_page_size_usage);
      char *end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (!*argv[i] || *end || v < 1 || v > k_browse_page_max) return cli_usage_error("%s", k_page_size_usage);
      page_size = (int)v;
    } else if (!path) {
      path = argv[i];
    } else {
      return cli_usage_error("browse: takes at most one PATH");
    }
  }
  if (!path) path = "/";

  int rc = twffa_register(static_cast<const twffa_backend *>(twsftpc_twffa_backend()));
  if (rc == 0) rc = twffa_set_page_size(page_size);
  if (rc == 0) rc = twffa_open("sftp", ctx->settings_json);
  if (rc != 0) {
    const char *why = sftpc_adapters::backend_last_error();
    std::string cause = *why ? ": " + cli_text(why) : "";
    std::fprintf(stderr, "twsftp: browse: %s (%s)%s\n", cli_text(twffa_last_error()).c_str(), twffa_strerror(rc),
                 cause.c_str());
    twffa_reset();
    return k_exit_fail;
  }
  // SIGINT and SIGTERM end the client at once (cli_install_signals), even
  // inside a page that waits on the network.
  int page = 1;
  rc = twffa_list(path);
  if (rc == 0) {
    print_page(page, 0, twffa_count(), twffa_more());
    for (;;) {
      int before = twffa_count();
      int r = twffa_list_next();
      if (r < 0) {
        rc = -r;
        break;
      }
      if (twffa_count() == before && r == 0) break;
      print_page(++page, before, twffa_count(), r);
      if (r == 0) break;
    }
  }
  int ec = k_exit_ok;
  if (rc != 0) {
    std::fprintf(stderr, "twsftp: browse: %s (%s)\n", cli_text(twffa_last_error()).c_str(), twffa_strerror(rc));
    ec = k_exit_fail;
  } else {
    std::printf("total: %d entries, %d rejected\n", twffa_count(), twffa_rejected());
    if (twffa_rejected() > 0) std::fprintf(stderr, "twsftp: browse: last %s\n", cli_text(twffa_last_error()).c_str());
  }
  twffa_reset();
  return ec;
}
