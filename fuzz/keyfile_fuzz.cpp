// libFuzzer harness for the OpenSSH private key file reader.
// Build: clang++ -std=c++20 -fsanitize=fuzzer,address -I ssh-transport-client/src \
//   fuzz/keyfile_fuzz.cpp ssh-transport-client/src/{buf,bcrypt,keyfile,sign,crypto*}.cpp -lsodium
#include <cstdint>
#include <string>

#include "keys/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks the wanted type (bits 0, 2-3: Ed25519, RSA, an
  // ECDSA curve or any type) and whether a passphrase is given (bit 1).
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  static const char *const WANT[8] = {"ssh-ed25519",         "ssh-rsa",             "ecdsa-sha2-nistp256",
                                      "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", nullptr,
                                      "ssh-ed25519",         "ssh-rsa"};
  const char *want = WANT[(data[0] & 1) | ((data[0] >> 1) & 6)];
  const char *pass = (data[0] & 2) ? "fuzz" : nullptr;
  hostkey k{};
  char err[160];
  key_parse_private(text.c_str(), want, pass, &k, err, sizeof err);
  key_free(&k);
  return 0;
}
