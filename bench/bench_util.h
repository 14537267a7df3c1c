// Small helpers shared by the benchmark programs.
#pragma once

#include <cstdio>
#include <string>

// Appends the whole file `path` to `out`; false when it cannot be opened.
inline bool bench_slurp(const char *path, std::string &out) {
  FILE *f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t k;
  while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, k);
  std::fclose(f);
  return true;
}
