#include "host_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

namespace hostsim {

namespace {

template <class F>
bool sym(void *dl, const char *name, F &out, std::string &err) {
  out = reinterpret_cast<F>(dlsym(dl, name));
  if (!out) err += std::string("missing symbol ") + name + "; ";
  return out != nullptr;
}

}  // namespace

bool library::load(const char *path) {
  dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char *e = dlerror();
    error = e ? e : "dlopen failed";
    return false;
  }
  bool ok = true;
  ok &= sym(dl, "twrch_get", twrch_get, error);
  ok &= sym(dl, "twsftpc_twrch_handler", sftpc_twrch_handler, error);
  ok &= sym(dl, "twsftpc_twffa_backend", ffa_backend, error);
  ok &= sym(dl, "twsftpc_use_fake", use_fake, error);
  ok &= sym(dl, "twsftpc_use_ssh", use_ssh, error);
  ok &= sym(dl, "twsftpc_is_connected", is_connected, error);
  ok &= sym(dl, "twsftpc_last_error", last_error, error);
  return ok;
}

// The library stays loaded for the life of the process, as a host keeps it:
// its static state (the session's listing, the fake tree) stays reachable.
library::~library() = default;

library *lib() {
  static library l;
  static bool tried = false;
  static bool ok = false;
  if (!tried) {
    tried = true;
    ok = l.load(TW_HOSTSIM_LIBRARY);
  }
  return ok ? &l : nullptr;
}

std::vector<std::string> exported_symbols(const char *path) {
  std::vector<std::string> out;
  std::string cmd = std::string("nm -D --defined-only '") + path + "' 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    // "<address> <type> <name>"
    char addr[64], type[8], name[900];
    if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3) {
      if (strcmp(type, "A") == 0) continue;  // the version node itself
      out.push_back(name);
    }
  }
  pclose(p);
  return out;
}

}  // namespace hostsim
