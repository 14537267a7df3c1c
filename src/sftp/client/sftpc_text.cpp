// Server-supplied text in JSON output. Names on an SFTP server are bytes, but
// every JSON document the library writes must be valid UTF-8, or a strict
// reader refuses the whole document because of one name. The rule, the same
// in the listing, the stat JSON, the handler and the folder backend:
// - text that is valid UTF-8 is written as it is, but for the C0 and C1
//   control characters, which are written as \u00XX escapes;
// - otherwise every byte that does not belong to a valid UTF-8 sequence is
//   shown as U+FFFD, and the entry carries "path_hex", the exact bytes of its
//   path in lower-case hex, which the caller decodes and hands back to
//   twsftpc_open, twsftpc_stat or twsftpc_list to reach the entry.
#include <cstring>

#include "sftp/client/sftpc_internal.h"

void json_put_text(sf_buf *b, const char *s) {
  static constexpr char hex[] = "0123456789abcdef";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t n = strlen(s), run = 0, i = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) sf_buf_put(b, p + run, upto - run);
  };
  while (i < n) {
    unsigned c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    size_t k = c < 0x80 ? 1 : utf8_seq_len(p + i, n - i);
    // The C1 controls (U+0080..U+009F, two bytes C2 80..C2 9F) are escaped
    // like the C0 ones: a terminal that shows the document raw must
    // not take U+009B for a control sequence introducer.
    const bool c1 = k == 2 && c == 0xC2 && p[i + 1] <= 0x9F;
    if (k > 1 && !c1) {
      i += k;
      continue;
    }
    flush(i);
    if (c == '"' || c == '\\') {
      char e[2] = {'\\', static_cast<char>(c)};
      sf_buf_put(b, e, 2);
    } else if (c < 0x20 || c1) {
      const unsigned cp = c1 ? p[i + 1] : c;
      char e[6] = {'\\', 'u', '0', '0', hex[cp >> 4], hex[cp & 0xf]};
      sf_buf_put(b, e, 6);
      if (c1) ++i;
    } else {
      sf_buf_put(b, "\\ufffd", 6);  // a byte of no valid sequence
    }
    run = ++i;
  }
  flush(n);
}

void json_put_path_hex(sf_buf *b, const char *path) {
  size_t n = strlen(path);
  if (utf8_valid(path, n)) return;
  sf_buf_put(b, ",\"path_hex\":\"", 13);
  // Written in place: the room for 2n digits and tw_hex_encode's NUL.
  unsigned char *room = sf_buf_room(b, 2 * n + 1);
  if (!room) return;
  tw_hex_encode(reinterpret_cast<const uint8_t *>(path), n, reinterpret_cast<char *>(room),
                static_cast<int>(2 * n + 1));
  sf_buf_commit(b, 2 * n);
  sf_buf_put(b, "\"", 1);
}

size_t utf8_display(const char *s, char *out, size_t cap) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t n = strlen(s), o = 0;
  if (cap == 0) return 0;
  for (size_t i = 0; i < n;) {
    size_t k = utf8_seq_len(p + i, n - i);
    const unsigned char *src = p + i;
    static const unsigned char repl[3] = {0xef, 0xbf, 0xbd};
    size_t m = k;
    if (k == 0) {
      src = repl;
      m = 3;
      k = 1;
    }
    if (o + m + 1 > cap) break;  // only whole characters
    memcpy(out + o, src, m);
    o += m;
    i += k;
  }
  out[o] = '\0';
  return o;
}
