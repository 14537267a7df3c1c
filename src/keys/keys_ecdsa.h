// ECDSA inside the keys layer (RFC 5656): the key types and their curves,
// and the blob-level verification and signing that sign.cpp dispatches to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keys/keys.h"
#include "wire/buf.h"

// Verifies the signature string `sig` (mpint r, mpint s; RFC 5656 section
// 3.1.2) by the rest of a public-key blob `kb` (positioned after the key type
// `ktype`: string curve name, string point) over m. 0 when valid, -1
// otherwise (unknown type, curve name not the type's, bad point, trailing
// bytes in the blob or the signature).
int ecdsa_verify_blob(const char *ktype, rbuf *kb, const uint8_t *sig, size_t siglen, const uint8_t *m,
                      size_t mlen);

// Signs m with ECDSA key k, writing the signature string's content (mpint r,
// mpint s) into out. 0, or -1 with nothing usable in out.
int ecdsa_sign_blob(const hostkey *k, const uint8_t *m, size_t mlen, wbuf *out);
