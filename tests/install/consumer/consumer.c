/* A host program built against the installed library: it checks that the
 * headers and the loaded library agree on the version, that the library is
 * found under its soname (TWSFTPC_SONAME), the name a host dlopens, and lists and reads a file of
 * the in-process fake server. Prints what it read; exits 1 on any failure. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "twffa.h"
#include "twrch.h"
#include "twsftpc.h"

static const char k_tree[] =
    "{\"root\":[{\"name\":\"docs\",\"children\":[{\"name\":\"note.txt\",\"text\":\"hello installed\\n\"}]}]}";

static int fail(const char *what) {
  fprintf(stderr, "consumer: %s: %s\n", what, twsftpc_last_error());
  return 1;
}

int main(void) {
  char want[32];
  snprintf(want, sizeof want, "%d.%d.%d", TWSFTPC_VERSION_MAJOR, TWSFTPC_VERSION_MINOR, TWSFTPC_VERSION_PATCH);
  if (strcmp(twsftpc_version(), TWSFTPC_VERSION_STRING) != 0 || strcmp(want, TWSFTPC_VERSION_STRING) != 0) {
    fprintf(stderr, "consumer: library %s, headers %s (%s)\n", twsftpc_version(), TWSFTPC_VERSION_STRING, want);
    return 1;
  }
  void *h = dlopen(TWSFTPC_SONAME, RTLD_NOW);
  if (!h || !dlsym(h, "twsftpc_version")) {
    fprintf(stderr, "consumer: dlopen %s: %s\n", TWSFTPC_SONAME, dlerror());
    return 1;
  }
  if (twsftpc_use_fake(k_tree) != 0) return fail("use_fake");
  if (twsftpc_connect_json("{\"HostName\":\"fake\",\"UserName\":\"u\",\"Password\":\"p\"}") != 0) return fail("connect");
  if (twsftpc_list("/docs") < 0) return fail("list");
  printf("%s\n", twsftpc_list_json());
  int f = twsftpc_open("/docs/note.txt");
  if (f < 0) return fail("open");
  char buf[64];
  int n = twsftpc_read_at(f, 0, buf, (int)sizeof buf);
  if (n < 0) return fail("read");
  printf("%.*s", n, buf);
  twsftpc_close(f);
  twsftpc_disconnect();
  printf("version %s\n", twsftpc_version());
  dlclose(h);
  return 0;
}
