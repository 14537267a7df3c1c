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

void empty_output(client_state* c) {
  wb_free(&c->conn.exec_out);
  wb_init(&c->conn.exec_out, 0);
  wb_free(&c->conn.exec_err);
  wb_init(&c->conn.exec_err, 0);
}

// The collected output passed the limit.  A buffer that hit its own 64 MiB
// ceiling has dropped bytes, which also counts as over the limit.
// Output filed after the exit report waits in the channel's pending data and
// counts too.
bool over_limit(const client_state* c, const chan_state* h, size_t limit) {
  if (c->conn.exec_out.oom || c->conn.exec_err.oom) return true;
  size_t pending = h->used && h->pend.len > h->pend_off ? h->pend.len - h->pend_off : 0;
  return c->conn.exec_out.len + c->conn.exec_err.len + pending > limit;
}

// Output that arrived after the exit report was filed as pending data; it
// belongs to the command.
void take_late_output(client_state* c, chan_state* h) {
  if (h->used && h->pend.len > h->pend_off) {
    wb_put(&c->conn.exec_out, h->pend.p + h->pend_off, h->pend.len - h->pend_off);
    h->pend.len = 0;
    h->pend_off = 0;
  }
}

// Ends the exec channel from our side (RFC 4254 section 5.3 wants our CLOSE
// even when the server closed first).
void close_exec_channel(client_state* c, chan_state* h) {
  if (!conn_up(c)) return;
  if (h->used) {
    chan_close_local(c, h);
  } else if (!h->close_sent) {
    chan_send_u32(c, MSG_CHANNEL_CLOSE, h->rid);
    h->close_sent = 1;
  }
}

int chan_exec_common(client_state* c, int id, const char* cmd, int timeout_ms, int max_out) {
  client_conn& k = c->conn;
  if (!conn_up(c)) {
    set_err(c, "exec: not connected");
    return TWSSHC_E_STATE;
  }
  if (k.have_exec) {
    empty_output(c);
    k.have_exec = 0;
    k.exec_status = 0;
  }
  chan_state* h = &k.ch[id];
  h->kind = CHAN_EXEC;
  chan_send_request(c, h, "exec", cmd);
  empty_output(c);
  k.exec_status = EXEC_TIMED_OUT;

  const size_t limit = max_out > 0 ? (size_t)max_out : EXEC_DEFAULT_MAX_OUT;
  wait_op w{"exec", timeout_ms > 0 ? timeout_ms : EXEC_DEFAULT_TIMEOUT_MS};
  // The result is the status; a lost connection leaves the one so far.
  w.quiet = true;
  bool over = false;
  auto finished = [&k] { return k.have_exec || k.exec_status == EXEC_SIGNALLED; };
  int r = wait_until(
      c, w,
      [&](client_state*) {
        // Once over the limit the result is fixed; waiting longer changes
        // nothing.
        if (over_limit(c, h, limit)) {
          over = true;
          return 0;
        }
        // The exit report may overtake output the server still holds back
        // for lack of window; the output is complete at the server's EOF or
        // CLOSE.
        if (finished() && (h->peer_eof || !h->used)) return 0;
        return WAIT_PENDING;
      },
      [h](client_state* c) {
        // The collected output counts as consumed: keep the server's window
        // open so that output larger than one window does not stall the
        // command.
        if (h->used && h->kind == CHAN_EXEC && !h->close_sent && !c->conn.dead) chan_refill_window(c, h);
      });
  const bool timed_out = r == TWSSHC_E_TIMEOUT && !finished();

  take_late_output(c, h);
  // The last pass may have brought the final output together with the exit
  // report; it counts against the limit too.
  if (over_limit(c, h, limit)) over = true;
  close_exec_channel(c, h);

  int result = over ? EXEC_OVER_LIMIT : timed_out ? EXEC_TIMED_OUT : k.exec_status;
  k.have_exec = 0;
  return result;
}

// An open slot that was not closed by us.
bool exec_chan_ok(client_state* c, int ch) {
  chan_state* h = chan_get(c, ch);
  return h && !h->want_close;
}

const char* copy_text(const wbuf* b, char* out) {
  size_t n = b->len < EXEC_TEXT_MAX ? b->len : EXEC_TEXT_MAX;
  if (n) std::memcpy(out, b->p, n);
  out[n] = 0;
  return out;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int twsshc_exec(client_state* c, int ch, const char* cmd, int timeout_ms,
                                                        int max_out) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  size_t n = cmd ? std::strlen(cmd) : 0;
  if (n == 0 || n > EXEC_CMD_MAX) {
    set_err(c, "exec: bad command");
    return TWSSHC_E_ARG;
  }
  if (!exec_chan_ok(c, ch)) {
    set_err(c, "exec: bad channel");
    return TWSSHC_E_ARG;
  }
  return chan_exec_common(c, ch, cmd, timeout_ms, max_out);
}

__attribute__((visibility("default"))) int twsshc_exec_argv_quote(const char* arg, char* out,
                                                                   size_t cap) {
  if (!arg || !out || cap <= 3) return TWSSHC_E_ARG;
  size_t pos = 0;
  out[pos++] = '\'';
  for (const char* p = arg; *p; p++) {
    if (*p == '\'') {
      // End the quoted part, add an escaped quote, reopen it.
      if (pos + 4 >= cap) return TWSSHC_E_ARG;
      std::memcpy(out + pos, "'\\''", 4);
      pos += 4;
    } else {
      if (pos + 2 >= cap) return TWSSHC_E_ARG;
      out[pos++] = *p;
    }
  }
  if (pos + 2 >= cap) return TWSSHC_E_ARG;
  out[pos++] = '\'';
  out[pos] = 0;
  return 0;
}

__attribute__((visibility("default"))) int twsshc_exec_argv(client_state* c, int ch, const char* const* argv,
                                                             int argc, int timeout_ms,
                                                             int max_out) {
  if (!c) return TWSSHC_E_ARG;
  client_guard g(c);
  if (!argv || argc < 1 || argc > EXEC_ARGC_MAX) {
    set_err(c, "exec_argv: bad argv");
    return TWSSHC_E_ARG;
  }
  char line[EXEC_LINE_MAX + 1];
  size_t len = 0;
  char q[EXEC_QUOTE_AREA];
  for (int i = 0; i < argc; i++) {
    if (!argv[i]) {
      set_err(c, "exec_argv: NULL element at %d", i);
      return 128;
    }
    if (twsshc_exec_argv_quote(argv[i], q, sizeof q) != 0) {
      set_err(c, "exec_argv: quote failed");
      return TWSSHC_E_ARG;
    }
    size_t ql = std::strlen(q);
    size_t sep = i > 0 ? 1 : 0;
    if (len + sep + ql > EXEC_LINE_MAX) {
      set_err(c, "exec_argv: command too long");
      return 129;
    }
    if (sep) line[len++] = ' ';
    std::memcpy(line + len, q, ql);
    len += ql;
  }
  line[len] = 0;
  if (!exec_chan_ok(c, ch)) {
    set_err(c, "exec: bad channel");
    return TWSSHC_E_ARG;
  }
  return chan_exec_common(c, ch, line, timeout_ms, max_out);
}

__attribute__((visibility("default"))) const char* twsshc_exec_stdout(client_state* c) {
  if (!c) return "";
  client_guard g(c);
  return copy_text(&c->conn.exec_out, c->texts.exec_stdout);
}

__attribute__((visibility("default"))) const char* twsshc_exec_stderr(client_state* c) {
  if (!c) return "";
  client_guard g(c);
  return copy_text(&c->conn.exec_err, c->texts.exec_stderr);
}

}  // extern "C"
