// Trust and login for twsftp as ssh users know them: known_hosts decided
// before any login, passphrases, the ssh-agent, keyboard-interactive prompts
// and the banner.
#pragma once

#include <string>

#include "base/wipe.h"

struct trust_options {
  const char *known_hosts = nullptr;      // --known-hosts FILE (default ~/.ssh/known_hosts)
  bool accept_new = false;                // --accept-new: record an unknown host key and go on
  const char *passphrase_file = nullptr;  // --passphrase-file FILE
  bool agent = false;                     // --agent: use ssh-agent even with a key or password
  bool strict = false;                    // StrictHostKeyChecking=yes: an unknown key is refused, never asked
  bool strict_given = false;              // StrictHostKeyChecking came from the command line
  bool identities_only = false;           // IdentitiesOnly=yes: the agent only with --agent
  bool identities_only_given = false;
  std::string known_hosts_store;          // owns a known_hosts path from the ssh configuration
  std::string key_file;                   // the private key file the settings name, for prompts
};

// What trust_prepare answers when the connect should go ahead.
constexpr int k_trust_go = -1;

// Reads the settings text the CLI is about to connect with and prepares the
// login: the host-key decision (unless the settings pin the key), the key
// types asked for first, the passphrase of an encrypted key (file or
// prompt, added to the settings), the agent's keys, keyboard-interactive
// prompts. Returns k_trust_go, or the exit code of a failure it reported
// (no credential at all off a terminal, an unusable passphrase file or
// agent).
int trust_prepare(const trust_options &o, secret_buf &settings);

// Connects with the settings as twsftpc_connect_json does, and when the
// server refused every method the settings held none for and a terminal is
// there, asks for the password and tries once more. The banner is printed
// on standard error once the login is over. Returns the library's code.
int trust_connect(secret_buf &settings);

// Removes the callbacks trust_prepare installed and closes the agent.
void trust_finish();
