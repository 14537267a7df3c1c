// Questions on the user's terminal (/dev/tty, as ssh asks them): a line with
// or without echo, and yes/no. A signal while the echo is off (Ctrl-C)
// restores the terminal before the process ends.
#pragma once

#include <string>

#include "base/wipe.h"

// True when standard input is a terminal and /dev/tty can be opened: only
// then does the CLI ask anything.
bool prompt_available();

// Writes `text` to the terminal and reads one line into `out` (without its
// line end), echoing it only when `echo` is true. At most `max` bytes are
// kept; a longer line is refused. False when there is no terminal, at end of
// input, or for a line over `max`.
bool prompt_line(const std::string &text, bool echo, size_t max, secret_buf &out);

// Asks `question` until the answer is "yes" or "no"; true for yes, false for
// no and when no answer can be read.
bool prompt_yes_no(const std::string &question);
