// Server-supplied text on the terminal, and the guards that let the client
// end promptly and cleanly: one function that neutralises control
// characters, the signal handlers, and the key-file check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// `n` bytes of server-supplied text (a name, a link target, a banner, a
// server's error text) made safe to print on a terminal: every C0 control
// byte, DEL, every C1 control (U+0080 to U+009F, which some terminals take as
// escape sequences), the bidirectional and line-separator controls
// (U+2028-U+202E, U+2066-U+2069) and every byte of no valid UTF-8 sequence
// become '?'. All other text, non-ASCII characters included, is kept.
std::string cli_text(const char *s, size_t n);
std::string cli_text(const char *s);
// The same for text of several lines (a banner, a login instruction): line
// feeds and tabs are kept, a CR before a line feed is dropped, anything else
// is neutralised as above.
std::string cli_text_lines(const char *s, size_t n);
std::string cli_text_lines(const char *s);

// Installs the handlers of SIGINT, SIGTERM and SIGHUP: at any stage (connect,
// login, a stalled transfer) the client ends at once with exit code 128 +
// the signal (130, 143, 129) after removing the temporary download file
// registered below. A write to a pipe whose reader has gone ends it by
// SIGPIPE, quietly and after the same clean-up, as it ends cat.
void cli_install_signals();

// Registers the temporary download file the signal handlers remove (NULL:
// none). The path is copied; a path that does not fit is not registered.
void cli_register_temp(const char *path);

// Opens a file that must be a regular file (a private key: a FIFO or a device
// would block or never end), without blocking on it. Returns the descriptor,
// or -1 with errno set (EINVAL when the file is not a regular file).
int cli_open_regular(const char *path);

// Milliseconds of the monotonic clock.
uint64_t cli_now_ms();
// Waits until fd has bytes (or its end) to read, or the deadline of
// cli_now_ms passes: true when it is readable.
bool cli_wait_readable(int fd, uint64_t deadline);
