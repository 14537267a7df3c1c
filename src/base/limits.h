// Limits that more than one layer checks, each defined once here, below all
// of them: the SSH client's connection record, the SFTP client's settings,
// the host adapters and the command-line client read these same values.
// Layer-private limits (packet sizes, table sizes) stay with their layer.
#pragma once

#include <cstddef>

// Longest host name or address taken, in bytes (a settings "HostName", a
// connect's destination).
inline constexpr size_t TW_HOST_MAX = 1023;
// Longest user name taken, in bytes.
inline constexpr size_t TW_USER_MAX = 128;
// Longest pinned host-key fingerprint taken, in bytes ("SHA256:" and the
// unpadded base64 of a digest fit with room to spare).
inline constexpr size_t TW_PIN_MAX = 79;
// Longest password, key passphrase or keyboard-interactive answer, in bytes.
inline constexpr size_t TW_SECRET_MAX = 256;
// Longest private-key text taken from settings, in bytes.
inline constexpr size_t TW_KEY_TEXT_MAX = 16383;
// Longest server login banner kept, in bytes; a longer one is kept cut to
// this size with a mark at its end (the SSH client's record and the SFTP
// client's neutralised copy).
inline constexpr size_t TW_BANNER_MAX = 65536;
