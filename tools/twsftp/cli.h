// Shared declarations of the twsftp command-line client's units.
#pragma once

// What a command handler gets from the option parser.
struct cli_ctx {
  const char *settings_json;  // settings text for the handler; in fake mode the placeholder settings
  int fake;                   // 1 when --fake loaded a tree (already selected with twsftpc_use_fake)
  int pipeline;               // READ requests in flight (--pipeline), 16 when not given
};

// `twsftp host validate|list [FOLDER]|stream ENTRY_JSON`; argv[0] is "host".
// Returns the process exit code (0 success, 1 failure, 2 usage error).
int cli_cmd_host(const struct cli_ctx *ctx, int argc, char **argv);

// `twsftp browse [PATH] [--page-size N]`; argv[0] is "browse".
// Returns the process exit code (0 success, 1 failure, 2 usage error).
int cli_cmd_browse(const struct cli_ctx *ctx, int argc, char **argv);
