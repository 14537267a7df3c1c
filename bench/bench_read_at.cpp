// Sequential twsftpc_read_at calls of a fixed size over one handle, the way
// a host's demuxer reads a media file: prints MB/s and the bytes' SHA-256.
//
//   bench_read_at SETTINGS_JSON_FILE REMOTE_PATH [CALL_BYTES] [READ_AHEAD_BYTES]
//
// CALL_BYTES defaults to 65536; READ_AHEAD_BYTES (twsftpc_set_read_ahead)
// defaults to the library's default, 0 switches read-ahead off. Run by
// bench/wan_read.sh on the WAN rig; without arguments it says so and exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/crypto.h"
#include "bench_util.h"
#include "twsftpc.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    std::printf("bench_read_at: skipped (run by bench/wan_read.sh: SETTINGS_JSON PATH [CALL_BYTES] [READ_AHEAD])\n");
    return 0;
  }
  const int call = argc > 3 ? std::atoi(argv[3]) : 65536;
  std::string settings;
  if (!bench_slurp(argv[1], settings) || call <= 0) {
    std::fprintf(stderr, "bench_read_at: cannot read %s\n", argv[1]);
    return 2;
  }
  if (argc > 4 && twsftpc_set_read_ahead(std::atoi(argv[4])) != 0) {
    std::fprintf(stderr, "bench_read_at: %s\n", twsftpc_last_error());
    return 2;
  }
  if (twsftpc_connect_json(settings.c_str()) != 0) {
    std::fprintf(stderr, "bench_read_at: connect: %s\n", twsftpc_last_error());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  int idx = twsftpc_open(argv[2]);
  if (idx < 0) {
    std::fprintf(stderr, "bench_read_at: open: %s\n", twsftpc_last_error());
    return 1;
  }
  std::vector<unsigned char> buf(static_cast<size_t>(call));
  tw_sha256_ctx sha;
  tw_sha256_init(&sha);
  long long off = 0;
  for (;;) {
    int k = twsftpc_read_at(idx, off, buf.data(), call);
    if (k < 0) {
      std::fprintf(stderr, "bench_read_at: read at %lld: %s\n", off, twsftpc_last_error());
      return 1;
    }
    if (k == 0) break;
    tw_sha256_update(&sha, buf.data(), static_cast<size_t>(k));
    off += k;
  }
  twsftpc_close(idx);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  twsftpc_disconnect();
  uint8_t dig[32];
  tw_sha256_final(&sha, dig);
  char hex[65];
  tw_hex_encode(dig, sizeof dig, hex, sizeof hex);
  std::printf("%.1f MB/s %lld bytes in %.2f s, %d-byte calls, sha256 %s\n", off / s / 1e6, off, s, call, hex);
  return 0;
}
