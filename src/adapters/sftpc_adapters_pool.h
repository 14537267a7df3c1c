// The adapters' own connections: the handler and the folder backend never
// work on a session of the caller's, so a listing never closes, blocks or
// invalidates a file the host is reading. Sessions are kept per settings in
// a small bounded pool, each with its connection kept for "IdleKeepMs" after
// use; the pool is safe to use from several threads at once.
#pragma once

#include "sftp/client/sftpc_internal.h"

namespace sftpc_adapters {

// Sessions the pool keeps at most. A call that finds every one of them in
// use gets a session of its own, ended with the call.
constexpr int k_pool_max = 4;

// One session lent to a handler operation or to the backend's open source.
// While lent it is used by its holder alone; it goes back to the pool when
// the lease ends, an open connection kept for `idle_ms` (sftpc_keep: 0 or
// less closes it).
class pool_lease {
 public:
  pool_lease() = default;
  ~pool_lease() { release(); }
  pool_lease(const pool_lease &) = delete;
  pool_lease &operator=(const pool_lease &) = delete;

  // Takes a session for a connect with settings `st`: a free one of the pool
  // that keeps a connection made with the same settings, else a free or new
  // one. Any session held before is given back first. In fake mode (the
  // in-process server chosen on the default session by twsftpc_use_fake)
  // the lease is the default session itself, as its server is the one
  // tree. False only when memory ran out.
  bool take(const sf_settings &st);
  // Gives the session back (no-op when none is held).
  void release();

  // The session held, or nullptr.
  sf_session *get() const { return s_; }
  sf_session &operator*() const { return *s_; }
  int idle_ms = SF_DEFAULT_IDLE_KEEP_MS;

 private:
  sf_session *s_ = nullptr;
  int slot_ = -1;        // pool slot, -1 for the default or an own session
  sf_session_ptr own_;   // a session beyond the pool's bound
};

// Sessions of the pool holding a connection right now (kept or lent), after
// closing those whose idle time is up; for tests.
int pool_connections();
// Ends every session of the pool that is not lent; for tests.
void pool_drain();

}  // namespace sftpc_adapters
