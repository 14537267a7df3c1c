// The hook through which connections kept above the client (the host
// adapters' own sessions) follow the client's idle rule: expiry checked at
// every call into the library, and twsftpc_disconnect closing what is kept.
#include <atomic>

#include "sftp/client/sftpc_internal.h"

namespace {

// Installed once by the layer that keeps such connections; read by every
// call. An atomic pointer, so a call on one thread and the installation on
// another never race.
std::atomic<sftpc_idle_fn> g_idle_hook{nullptr};

}  // namespace

void sftpc_set_idle_hook(sftpc_idle_fn fn) { g_idle_hook.store(fn, std::memory_order_release); }

void sftpc_idle_run(bool close_all) {
  if (sftpc_idle_fn fn = g_idle_hook.load(std::memory_order_acquire)) fn(close_all);
}
