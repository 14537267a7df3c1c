// The adapters' pool of sessions: see sftpc_adapters_pool.h.
#include "adapters/sftpc_adapters_pool.h"

#include <mutex>

#include "base/record.h"

namespace sftpc_adapters {

namespace {

struct pool_slot {
  sf_session_ptr s;        // nullptr: empty
  bool busy = false;       // lent
  unsigned long long stamp = 0;  // when last given back, for the least recently used
};

// The slots and the lock that guards them. A lent session is used by its
// holder outside the lock; the lock covers only which slot is lent and the
// closing of free slots' expired connections.
struct session_pool {
  std::mutex m;
  pool_slot slot[k_pool_max];
  unsigned long long clock = 0;
};

// Set while this thread holds the pool's lock: ending a session there calls
// back into the client, whose idle hook must then leave the pool alone.
thread_local bool t_in_pool = false;

// Holds the pool's lock and marks this thread as inside it.
struct pool_lock {
  std::unique_lock<std::mutex> g;
  explicit pool_lock(session_pool &p) : g(p.m) { t_in_pool = true; }
  pool_lock(session_pool &p, std::try_to_lock_t) : g(p.m, std::try_to_lock) { t_in_pool = g.owns_lock(); }
  ~pool_lock() { t_in_pool = false; }
  pool_lock(const pool_lock &) = delete;
  pool_lock &operator=(const pool_lock &) = delete;
};

void sweep(session_pool &p);
void idle_hook(bool close_all);

session_pool &pool() {
  static session_pool &p = [] () -> session_pool & {
    session_pool &made = tw_default_instance<session_pool>();
    sftpc_set_idle_hook(idle_hook);
    return made;
  }();
  return p;
}

// Closes the connections of free slots whose idle time is up and ends the
// sessions left with nothing kept, so that nothing outlives its IdleKeepMs
// by more than the next call into the pool. Called with the lock held.
void sweep(session_pool &p) {
  for (pool_slot &sl : p.slot) {
    if (!sl.s || sl.busy) continue;
    sftpc_kept_expire(*sl.s);
    if (!sl.s->kept.active) sl.s.reset();
  }
}

// The slot a connect with settings `st` should take: a free one keeping a
// connection of the same settings, else the free one given back longest ago
// (its connection is closed by the connect: a connection not taken up never
// stays beside a new one), else an empty one; -1 when every slot is lent.
// So the pool holds more than one connection only while calls overlap.
int pick(session_pool &p, const sf_settings &st) {
  int empty = -1, oldest = -1;
  for (int i = 0; i < k_pool_max; ++i) {
    pool_slot &sl = p.slot[i];
    if (sl.busy) continue;
    if (!sl.s) {
      if (empty < 0) empty = i;
      continue;
    }
    if (sftpc_kept_for(*sl.s, st)) return i;
    if (oldest < 0 || sl.stamp < p.slot[oldest].stamp) oldest = i;
  }
  return oldest >= 0 ? oldest : empty;
}

// The client's idle rule for the pool: at every call into the library the
// connections whose time is up close; twsftpc_disconnect closes every one
// not lent. A pool busy on another thread is left to the next call.
void idle_hook(bool close_all) {
  if (t_in_pool) return;
  session_pool &p = pool();
  pool_lock g(p, std::try_to_lock);
  if (!g.g.owns_lock()) return;
  if (!close_all) {
    sweep(p);
    return;
  }
  for (pool_slot &sl : p.slot)
    if (!sl.busy) sl.s.reset();
}

}  // namespace

bool pool_lease::take(const sf_settings &st) {
  release();
  sf_session &d = sftpc_default();
  if (d.mode == sf_mode::fake) {
    s_ = &d;
    return true;
  }
  session_pool &p = pool();
  {
    pool_lock g(p);
    sweep(p);
    int i = pick(p, st);
    if (i >= 0) {
      pool_slot &sl = p.slot[i];
      if (!sl.s) sl.s = sftpc_session_new();
      if (sl.s) {
        sl.busy = true;
        slot_ = i;
        s_ = sl.s.get();
      }
    }
  }
  if (!s_) {
    own_ = sftpc_session_new();
    s_ = own_.get();
  }
  if (!s_) return false;
  // The host's trust decisions installed on the default session hold for
  // the adapters' connections too.
  sftpc_trust_follow(*s_, d);
  return true;
}

void pool_lease::release() {
  if (!s_) return;
  // Keeping or closing the connection may take a round of network I/O: done
  // before the slot is free, outside the lock. A session that is not open
  // (its connect failed) has nothing to keep, and keeps its error.
  if (sftpc_session_open(*s_)) sftpc_keep(*s_, idle_ms);
  if (own_) {
    own_.reset();
  } else if (slot_ >= 0) {
    session_pool &p = pool();
    pool_lock g(p);
    pool_slot &sl = p.slot[slot_];
    sl.busy = false;
    sl.stamp = ++p.clock;
    if (!sl.s->kept.active) sl.s.reset();
  }
  s_ = nullptr;
  slot_ = -1;
}

int pool_connections() {
  session_pool &p = pool();
  pool_lock g(p);
  sweep(p);
  int n = 0;
  for (const pool_slot &sl : p.slot)
    if (sl.s && (sl.busy || sl.s->kept.active)) ++n;
  return n;
}

void pool_drain() { idle_hook(true); }

}  // namespace sftpc_adapters
