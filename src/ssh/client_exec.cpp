// Remote command execution over a session channel (the "exec" request of
// RFC 4254 section 6.5): collects standard output and error in memory and
// returns a shell-style status (exit code, 127 signal, 124 time-out, 125
// output over the limit).  The argument-vector form quotes each argument for
// a POSIX shell, so no argument can change what the command line does.
#include <cstring>

#include "ssh/client_state.h"

namespace {

constexpr int EXEC_DEFAULT_TIMEOUT_MS = 30000;
constexpr size_t EXEC_DEFAULT_MAX_OUT = 16777216;
constexpr size_t EXEC_CMD_MAX = 4096;      // longest command accepted
constexpr size_t EXEC_LINE_MAX = 4095;     // longest line built from argv
constexpr int EXEC_ARGC_MAX = 64;
constexpr size_t EXEC_QUOTE_AREA = 2048;   // room for one quoted argument
constexpr size_t EXEC_TEXT_MAX = 65535;    // longest text the output getters return

// Copies returned by twsshc_exec_stdout / twsshc_exec_stderr.
char s_ret[EXEC_TEXT_MAX + 1];
char s_err2[EXEC_TEXT_MAX + 1];

void empty_output(client_state* c) {
  wb_free(&c->exec_out);
  wb_init(&c->exec_out, 0);
  wb_free(&c->exec_err);
  wb_init(&c->exec_err, 0);
}

// The collected output passed the limit.  A buffer that hit its own 64 MiB
// ceiling has dropped bytes, which also counts as over the limit.
// Output filed after the exit report waits in the channel's pending data and
// counts too.
bool over_limit(const client_state* c, const chan_state* h, size_t limit) {
  if (c->exec_out.oom || c->exec_err.oom) return true;
  size_t pending = h->used && h->pend.len > h->pend_off ? h->pend.len - h->pend_off : 0;
  return c->exec_out.len + c->exec_err.len + pending > limit;
}

int chan_exec_common(int id, const char* cmd, int timeout_ms, int max_out) {
  client_state* c = &C;
  {
    client_guard g;
    if (!c->connected || c->dead) {
      set_err("exec: not connected");
      return -2;
    }
    if (c->have_exec) {
      empty_output(c);
      c->have_exec = 0;
      c->exec_status = 0;
    }
  }
  chan_state* h = &c->ch[id];
  h->kind = 2;
  chan_send_request(c, h, "exec", cmd);
  empty_output(c);
  c->exec_status = 124;

  const size_t limit = max_out > 0 ? (size_t)max_out : EXEC_DEFAULT_MAX_OUT;
  const uint64_t deadline =
      plat_now_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : EXEC_DEFAULT_TIMEOUT_MS);
  bool over = false;
  bool timed_out = false;
  while (!c->dead) {
    if (over_limit(c, h, limit)) over = true;
    // Once over the limit the result is fixed; waiting longer changes nothing.
    if (over) break;
    const bool finished = c->have_exec || c->exec_status == 127;
    // The exit report may overtake output the server still holds back for
    // lack of window; the output is complete at the server's EOF or CLOSE.
    if (finished && (h->peer_eof || !h->used)) break;
    if (plat_now_ms() >= deadline) {
      if (!finished) timed_out = true;
      break;
    }
    if (sock_read_some(c) < 0) break;
    if (conn_feed(c, nullptr, 0) < 0) break;
    // The collected output counts as consumed: keep the server's window
    // open so that output larger than one window does not stall the command.
    if (h->used && h->kind == 2 && !h->close_sent && h->lwin <= CHAN_REFILL_AT && !c->dead) {
      uint8_t m[9];
      uint32_t add = CHAN_WINDOW - h->lwin;
      m[0] = MSG_CHANNEL_WINDOW_ADJUST;
      for (int i = 0; i < 4; i++) m[1 + i] = (uint8_t)(h->rid >> (24 - 8 * i));
      for (int i = 0; i < 4; i++) m[5 + i] = (uint8_t)(add >> (24 - 8 * i));
      send_raw_packet(c, m, sizeof m);
      h->lwin = CHAN_WINDOW;
    }
  }

  // Output that arrived after the exit report was filed as pending data.
  if (h->used && h->pend.len > h->pend_off) {
    wb_put(&c->exec_out, h->pend.p + h->pend_off, h->pend.len - h->pend_off);
    h->pend.len = 0;
    h->pend_off = 0;
  }
  // The last pass may have brought the final output together with the exit
  // report; it counts against the limit too.
  if (over_limit(c, h, limit)) over = true;
  if (c->connected && !c->dead) {
    if (h->used) {
      chan_close_local(c, h);
    } else if (!h->close_sent) {
      // The server closed first; RFC 4254 section 5.3 still wants our CLOSE.
      uint8_t m[5] = {MSG_CHANNEL_CLOSE, (uint8_t)(h->rid >> 24), (uint8_t)(h->rid >> 16),
                      (uint8_t)(h->rid >> 8), (uint8_t)h->rid};
      send_raw_packet(c, m, sizeof m);
      h->close_sent = 1;
    }
  }

  int result = over ? 125 : timed_out ? 124 : c->exec_status;
  c->have_exec = 0;
  return result;
}

// An open slot that was not closed by us.
bool exec_chan_ok(int ch) {
  chan_state* h = chan_get(&C, ch);
  return h && !h->want_close;
}

const char* copy_text(const wbuf* b, char* out) {
  client_guard g;
  size_t n = b->len < EXEC_TEXT_MAX ? b->len : EXEC_TEXT_MAX;
  if (n) std::memcpy(out, b->p, n);
  out[n] = 0;
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int twsshc_exec(int ch, const char* cmd, int timeout_ms,
                                                        int max_out) {
  ensure_init();
  size_t n = cmd ? std::strlen(cmd) : 0;
  if (n == 0 || n > EXEC_CMD_MAX) {
    set_err("exec: bad command");
    return -1;
  }
  if (!exec_chan_ok(ch)) {
    set_err("exec: bad channel");
    return -1;
  }
  return chan_exec_common(ch, cmd, timeout_ms, max_out);
}

__attribute__((visibility("default"))) int twsshc_exec_argv_quote(const char* arg, char* out,
                                                                   size_t cap) {
  if (!arg || !out || cap <= 3) return -1;
  size_t pos = 0;
  out[pos++] = '\'';
  for (const char* p = arg; *p; p++) {
    if (*p == '\'') {
      // End the quoted part, add an escaped quote, reopen it.
      if (pos + 4 >= cap) return -1;
      std::memcpy(out + pos, "'\\''", 4);
      pos += 4;
    } else {
      if (pos + 2 >= cap) return -1;
      out[pos++] = *p;
    }
  }
  if (pos + 2 >= cap) return -1;
  out[pos++] = '\'';
  out[pos] = 0;
  return 0;
}

__attribute__((visibility("default"))) int twsshc_exec_argv(int ch, const char* const* argv,
                                                             int argc, int timeout_ms,
                                                             int max_out) {
  ensure_init();
  if (!argv || argc < 1 || argc > EXEC_ARGC_MAX) {
    set_err("exec_argv: bad argv");
    return -1;
  }
  char line[EXEC_LINE_MAX + 1];
  size_t len = 0;
  char q[EXEC_QUOTE_AREA];
  for (int i = 0; i < argc; i++) {
    if (!argv[i]) {
      set_err("exec_argv: NULL element at %d", i);
      return 128;
    }
    if (twsshc_exec_argv_quote(argv[i], q, sizeof q) != 0) {
      set_err("exec_argv: quote failed");
      return -1;
    }
    size_t ql = std::strlen(q);
    size_t sep = i > 0 ? 1 : 0;
    if (len + sep + ql > EXEC_LINE_MAX) {
      set_err("exec_argv: command too long");
      return 129;
    }
    if (sep) line[len++] = ' ';
    std::memcpy(line + len, q, ql);
    len += ql;
  }
  line[len] = 0;
  if (!exec_chan_ok(ch)) {
    set_err("exec: bad channel");
    return -1;
  }
  return chan_exec_common(ch, line, timeout_ms, max_out);
}

__attribute__((visibility("default"))) const char* twsshc_exec_stdout(void) {
  ensure_init();
  return copy_text(&C.exec_out, s_ret);
}

__attribute__((visibility("default"))) const char* twsshc_exec_stderr(void) {
  ensure_init();
  return copy_text(&C.exec_err, s_err2);
}

}  // extern "C"
