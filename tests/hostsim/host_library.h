// The shared library as the host sees it: loaded with dlopen, every call
// reached through dlsym.
#pragma once

#include <string>
#include <vector>

#include "twffa.h"
#include "twrch.h"

namespace hostsim {

struct library {
  void *dl = nullptr;
  std::string error;
  const twrch_handler *(*twrch_get)() = nullptr;
  const void *(*sftpc_twrch_handler)() = nullptr;
  const void *(*ffa_backend)() = nullptr;
  int (*use_fake)(const char *) = nullptr;
  int (*use_ssh)() = nullptr;
  int (*is_connected)() = nullptr;
  const char *(*last_error)() = nullptr;

  // Loads `path`; false (with `error`) when it or a symbol is missing.
  bool load(const char *path);
  ~library();
};

// The library's loaded instance (loaded once per process), or nullptr.
library *lib();

// Symbols the library's dynamic symbol table defines, as "name@@version"
// ("name" when unversioned), read with nm. Empty on failure.
std::vector<std::string> exported_symbols(const char *path);

}  // namespace hostsim
