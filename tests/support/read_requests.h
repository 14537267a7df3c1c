// Bytes asked for by the SFTP READ requests among captured client packets
// (the SFTP client's capture hook), for tests and benchmarks that check how
// much a read pattern fetches.
#pragma once

#include <cstddef>

#include "sftp/proto/sftp_proto.h"

inline long long read_bytes_asked(const sf_buf &sent) {
  long long n = 0;
  size_t at = 0;
  while (at + 4 <= sent.n) {
    sf_reader rd(sent.p + at, sent.n - at);
    unsigned len = rd.u32();
    unsigned type = rd.u8();
    rd.u32();  // id
    if (type == SSH_FXP_READ) {
      size_t hlen = 0;
      rd.str(&hlen, SF_MAX_HANDLE);
      rd.u64();  // offset
      unsigned want = rd.u32();
      if (rd.ok()) n += want;
    }
    at += 4 + static_cast<size_t>(len);
  }
  return n;
}
