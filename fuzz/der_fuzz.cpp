// libFuzzer harness for the DER reader and the PEM/PKCS#8 key readers above
// it: the input is taken as DER for both key structures and, wrapped in each
// armour, as a whole key file (the first byte picks the armour and whether a
// passphrase is given).
#include <cstdint>
#include <string>

#include "keys/der.h"
#include "keys/keyload.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  data++;
  size--;
  hostkey k{};
  char err[200];
  int why = 0;
  key_from_pkcs8(data, size, &k, err, sizeof err, &why);
  key_free(&k);
  key_from_pkcs1_rsa(data, size, &k, err, sizeof err);
  key_free(&k);

  static const char *const labels[] = {"PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"};
  std::string text = std::string("-----BEGIN ") + labels[sel & 3] + "-----\n";
  if (sel & 4) text += "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,000102030405060708090A0B0C0D0E0F\n\n";
  std::string b64(size * 2 + 8, '\0');
  if (b64_encode(data, size, b64.data(), b64.size(), 1) < 0) return 0;
  text += b64.c_str();
  text += std::string("\n-----END ") + labels[sel & 3] + "-----\n";
  key_load(text.c_str(), (sel & 8) ? "fuzz" : nullptr, &k, err, sizeof err, &why);
  key_free(&k);
  return 0;
}
