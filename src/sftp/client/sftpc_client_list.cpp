// Folder listing: REALPATH, OPENDIR, READDIR until EOF, CLOSE, with hidden
// names left out and links resolved one level; the listing JSON is built in
// one growable buffer, and single items are re-read from it on request.
#include <cstdio>
#include <cstring>

#include "sftp/client/sftpc_internal.h"
#include "base/tw_json.h"

namespace {

// A listing item holds at most a 257-byte name and a path of 1000 + 1 + 250
// bytes, every byte of which may be re-written as a six-byte escape; the
// buffer is sized for the largest item so an item is never handed out cut.
constexpr size_t k_item_json_cap = 6 * (SF_MAX_NAME + 1000 + 1 + 250) + 256;
char s_item_json[k_item_json_cap];

void json_escape(const char *s, sf_buf *b) {
  static constexpr char hex[] = "0123456789abcdef";
  const char *run = s;
  for (const char *p = s; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    if (p > run) sf_buf_put(b, run, static_cast<size_t>(p - run));
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', static_cast<char>(c)};
      sf_buf_put(b, e, 2);
    } else {
      char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      sf_buf_put(b, e, 6);
    }
    run = p + 1;
  }
  size_t rest = strlen(run);
  if (rest) sf_buf_put(b, run, rest);
}

void full_path(const char *dir, const char *name, char *out, size_t cap) {
  if (strcmp(dir, "/") == 0)
    snprintf(out, cap, "/%.250s", name);
  else
    snprintf(out, cap, "%.1000s/%.250s", dir, name);
}

void put_text(sf_buf *b, const char *s) { sf_buf_put(b, s, strlen(s)); }

void item_emit(const char *dir, const char *name, long long size, long long mtime, int is_dir,
               sf_buf *b, bool first) {
  char path[SF_PATH_CAP];
  full_path(dir, name, path, sizeof path);
  if (!first) put_text(b, ",");
  put_text(b, "{\"name\":\"");
  json_escape(name, b);
  put_text(b, "\",\"path\":\"");
  json_escape(path, b);
  put_text(b, is_dir ? "\",\"folder\":true" : "\",\"folder\":false");
  char num[48];
  if (size >= 0) {
    snprintf(num, sizeof num, ",\"size\":%lld", size);
    put_text(b, num);
  }
  if (mtime >= 0) {
    snprintf(num, sizeof num, ",\"mtime_ms\":%lld", mtime * 1000);
    put_text(b, num);
  }
  put_text(b, "}");
}

// Closes a folder handle while keeping the failure already in the error slot:
// the caller reports its own failure, not the close's.
void dir_close_keep(const unsigned char *hv, unsigned hvn) {
  int code = sf_code();
  char msg[SF_ERR_CAP];
  snprintf(msg, sizeof msg, "%s", sf_error());
  sf_handle_close(hv, hvn);
  sf_fail(code, "%s", msg);
}

// Ends a listing after OPENDIR: releases the reply and closes the handle, so
// that the failure recorded next is the caller's own.
void list_abort(const unsigned char *hv, unsigned hvn, sf_rep *r) {
  if (r) rep_free(r);
  sf_handle_close(hv, hvn);
}

}  // namespace

void sf_handle_close(const unsigned char *hvs, unsigned hvn) {
  if (!G.connected || G.chan < 0 || !hvs || hvn < 1 || hvn > SF_MAX_HANDLE) return;
  sf_buf b{};
  pkt_begin(&b, SSH_FXP_CLOSE, sftpc_take_id());
  sf_buf_str(&b, hvs, hvn);
  if (pkt_end_send(&b) != 0) return;
  sf_rep_scope r_s;
  sf_rep &r = r_s.r;
  rep_read(&r, sftpc_timeout());  // whatever it is, it is released
}

int twsftpc_list(const char *path) {
  g_init();
  sf_set_code(0);
  if (!G.connected || G.chan < 0) return fail(-7, "not connected");
  if (!path || !path[0]) path = "/";
  char norm[SF_PATH_CAP];
  if (sf_norm_path(path, norm, sizeof norm) != 0) return fail(-8, "path too long");
  const int tmo = sftpc_timeout();

  char dir[SF_PATH_CAP];
  {
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    if (roundtrip_str(SSH_FXP_REALPATH, norm, &r, tmo) != 0) return sf_code();
    if (r.type != SSH_FXP_NAME) {
      unsigned t = r.type;
      return fail(-4, "REALPATH answered %u", t);
    }
    if (rep_first_name(&r, dir, sizeof dir) != 0) return fail(-4, "REALPATH: bad NAME reply");
  }

  unsigned char hv[SF_MAX_HANDLE];
  unsigned hvn = 0;
  {
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    if (roundtrip_str(SSH_FXP_OPENDIR, dir, &r, tmo) != 0) return sf_code();
    if (rep_handle(&r, "OPENDIR", hv, &hvn) != 0) return sf_code();
  }

  sf_buf_free(&G.list);
  G.nitems = 0;
  G.nhidden = 0;
  snprintf(G.list_path, sizeof G.list_path, "%s", dir);
  put_text(&G.list, "{\"path\":\"");
  json_escape(dir, &G.list);
  put_text(&G.list, "\",\"items\":[");

  for (;;) {
    unsigned id = sftpc_take_id();
    sf_buf b{};
    pkt_begin(&b, SSH_FXP_READDIR, id);
    sf_buf_str(&b, hv, hvn);
    sf_rep_scope r_s;
    sf_rep &r = r_s.r;
    int rc = pkt_end_send(&b);
    if (rc == 0) rc = rep_read(&r, tmo);
    if (rc != 0) {
      dir_close_keep(hv, hvn);
      return rc;
    }
    if (r.type == SSH_FXP_NAME) {
      if (r.id != id) {
        list_abort(hv, hvn, &r);
        return fail(-4, "READDIR answered %u", static_cast<unsigned>(SSH_FXP_NAME));
      }
      unsigned count = 0;
      if (rep_u32(&r, &count) != 0) {
        list_abort(hv, hvn, &r);
        return fail(-4, "NAME: no count");
      }
      for (unsigned i = 0; i < count; ++i) {
        char name[SF_MAX_NAME + 1];
        char longname[SF_LONGNAME_CAP];
        long long size, mtime;
        unsigned perms;
        int is_dir;
        if (rep_str(&r, name, sizeof name) != 0 || rep_str(&r, longname, sizeof longname) != 0 ||
            attrs_parse(&r, &size, &mtime, &perms, &is_dir) != 0) {
          list_abort(hv, hvn, &r);
          return fail(-4, "NAME entry %u truncated", i);
        }
        if (sf_is_hidden_name(name)) {
          ++G.nhidden;
          continue;
        }
        if ((perms & 0xF000u) == 0xA000u) {
          // Resolve the link one level; on any failure the entry keeps its
          // own attributes and the failure stays in the error slot.
          char target[SF_PATH_CAP];
          full_path(dir, name, target, sizeof target);
          sf_rep_scope a_s;
          sf_rep &a = a_s.r;
          if (roundtrip_str(SSH_FXP_STAT, target, &a, tmo) == 0 && a.type == SSH_FXP_ATTRS) {
            long long tsz, tmt;
            unsigned tpm;
            int tdir;
            if (attrs_parse(&a, &tsz, &tmt, &tpm, &tdir) == 0) {
              size = tsz;
              mtime = tmt;
              is_dir = tdir;
            }
          }
        }
        item_emit(dir, name, size, mtime, is_dir, &G.list, G.nitems == 0);
        ++G.nitems;
        if (G.nitems > SF_MAX_ENTRIES) {
          list_abort(hv, hvn, &r);
          return fail(-9, "directory listing over %d entries", SF_MAX_ENTRIES);
        }
      }
      continue;
    }
    if (r.type == SSH_FXP_STATUS) {
      unsigned st = 0;
      if (rep_u32(&r, &st) != 0) st = 0;
      G.last_status = st;
      if (st == 1) {
        put_text(&G.list, "]}");
        sf_handle_close(hv, hvn);
        if (G.list.oom) return fail(-13, "out of memory");
        return G.nitems;
      }
      sf_handle_close(hv, hvn);
      // Only NAME or EOF may answer READDIR; an OK here would report success
      // for a listing whose text was never closed, so it counts as a
      // protocol failure like any other unexpected answer.
      int code = st == 0 ? -4 : err_of_status(st);
      return fail(code, "READDIR: %s", twsftpc_status_name(st));
    }
    unsigned t = r.type;
    list_abort(hv, hvn, &r);
    return fail(-4, "READDIR answered %u", t);
  }
}

int twsftpc_list_count(void) {
  g_init();
  sf_set_code(0);
  return G.nitems;
}

int twsftpc_list_hidden_count(void) {
  g_init();
  sf_set_code(0);
  return G.nhidden;
}

const char *twsftpc_list_json(void) {
  g_init();
  if (!G.list.p) return "{}";
  return reinterpret_cast<const char *>(G.list.p);
}

const char *twsftpc_item_json(int i) {
  g_init();
  s_item_json[0] = '\0';
  if (i < 0 || i >= G.nitems || !G.list.p) return s_item_json;
  tw_json::Document doc;
  if (!tw_json::parse(reinterpret_cast<const char *>(G.list.p), doc, false)) return s_item_json;
  const tw_json::Value *items = doc.IsArray() ? &doc : tw_json::member(doc, "items");
  if (!items || !items->IsArray() || items->Size() <= static_cast<unsigned>(i)) return s_item_json;
  tw_json::StringBuffer sb;
  tw_json::Writer w(sb);
  if (!(*items)[static_cast<rapidjson::SizeType>(i)].Accept(w)) return s_item_json;
  if (sb.GetSize() >= sizeof s_item_json) return s_item_json;
  memcpy(s_item_json, sb.GetString(), sb.GetSize());
  s_item_json[sb.GetSize()] = '\0';
  return s_item_json;
}
