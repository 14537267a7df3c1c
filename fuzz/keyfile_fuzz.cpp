// libFuzzer harness for the OpenSSH private key file reader.
// Build: clang++ -std=c++20 -fsanitize=fuzzer,address -I ssh-transport-client/src \
//   fuzz/keyfile_fuzz.cpp ssh-transport-client/src/{buf,bcrypt,keyfile,sign,crypto*}.cpp -lsodium
#include <cstdint>
#include <string>

#include "keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks the wanted type and whether a passphrase is given.
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const char *want = (data[0] & 1) ? "ssh-rsa" : "ssh-ed25519";
  const char *pass = (data[0] & 2) ? "fuzz" : nullptr;
  hostkey k{};
  char err[160];
  key_parse_private(text.c_str(), want, pass, &k, err, sizeof err);
  key_free(&k);
  return 0;
}
