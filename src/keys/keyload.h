// Loading a private key from any file format the key tools write: OpenSSH's
// own ("BEGIN OPENSSH PRIVATE KEY"), traditional PEM RSA and EC ("BEGIN RSA
// PRIVATE KEY", "BEGIN EC PRIVATE KEY", plain or with DEK-Info
// AES-128/192/256-CBC) and PKCS#8 ("BEGIN PRIVATE KEY", and "BEGIN ENCRYPTED
// PRIVATE KEY" under PBES2 with PBKDF2 and AES-CBC), holding an RSA, Ed25519
// or ECDSA (P-256/384/521) key. Failures say which format was
// seen and what of it cannot be read, and why the key is unusable, so a
// caller can skip a key that can never work and try its next way in.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "keys/keys.h"

// Why a key could not be loaded.
inline constexpr int KEY_WHY_BAD = 1;              // corrupt file or wrong passphrase
inline constexpr int KEY_WHY_UNSUPPORTED = 2;      // a type, format or cipher this client does not read
inline constexpr int KEY_WHY_NEED_PASSPHRASE = 3;  // encrypted, and no passphrase was given

// Loads the private key in `text` (any format above; any supported type),
// decrypting with `passphrase` (may be null). Clears `k` first. Returns 0
// with `k` filled, or -1 with a message naming the format in `err` (size
// `ec`) and, when `why` is given, one of KEY_WHY_* in *why. The caller calls
// key_free(k) after every call. Working copies are wiped.
int key_load(const char *text, const char *passphrase, hostkey *k, char *err, size_t ec, int *why);

// The OpenSSH-format loader behind key_load and key_parse_private: `want`
// names the one type accepted ("ssh-ed25519", "ssh-rsa"), or is null for
// any supported type. Same results as key_load.
int key_parse_openssh(const char *pem, const char *want, const char *passphrase, hostkey *k, char *err,
                      size_t ec, int *why);

// Writes the message (vsnprintf rules, cut to `ec`) into `err` when it has
// room, stores `reason` in *why when both are given (reason 0: leaves *why),
// and returns -1: the one way the key readers report a failure.
int key_vfail(int *why, int reason, char *err, size_t ec, const char *fmt, va_list ap);

// Loads a PKCS#1 RSAPrivateKey (DER) into `k`. Returns 0, or -1 with a
// message in `err`.
int key_from_pkcs1_rsa(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec);

// Loads a PKCS#8 PrivateKeyInfo / OneAsymmetricKey (RFC 5958, DER) into
// `k`: RSA, Ed25519 (RFC 8410) or EC on a named curve read (RFC 5915).
// Returns 0, or -1 with a message in `err` and the reason in *why (may be
// null).
int key_from_pkcs8(const uint8_t *der, size_t n, hostkey *k, char *err, size_t ec, int *why);
