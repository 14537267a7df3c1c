// A server that starts a key re-exchange in the middle of a transfer and
// keeps sending channel data between its KEXINIT and its NEWKEYS, as some
// servers do: the client delivers every byte in order under each protection,
// and sends nothing of its own but the exchange's messages until its NEWKEYS;
// what it had to send meanwhile (the window it gives back) follows under the
// new keys.  Also a transfer past 1 GiB that the server rekeys at its
// default limit.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "kex_peer.h"

namespace {

constexpr size_t CHUNK = 32000;  // data per CHANNEL_DATA, below our maximum packet

// The bytes of the stream at any offset: a block of prime length, so that a
// lost, repeated or reordered packet changes the digest.
class pattern {
 public:
  pattern() : block_(1048573) {
    uint32_t x = 0x9e3779b9u;
    for (uint8_t& b : block_) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      b = uint8_t(x);
    }
  }
  void fill(uint64_t off, uint8_t* out, size_t n) const {
    size_t at = size_t(off % block_.size());
    while (n > 0) {
      size_t k = std::min(n, block_.size() - at);
      std::memcpy(out, block_.data() + at, k);
      out += k, n -= k, at = 0;
    }
  }

 private:
  std::vector<uint8_t> block_;
};

class digest {
 public:
  digest() { crypto_generichash_init(&st_, nullptr, 0, 32); }
  void add(const uint8_t* p, size_t n) { crypto_generichash_update(&st_, p, n); }
  bytes done() {
    bytes out(32);
    crypto_generichash_final(&st_, out.data(), out.size());
    return out;
  }

 private:
  crypto_generichash_state st_;
};

struct rekey_protection {
  const char* name;
  const char* cipher;
  const char* mac;
};

const rekey_protection kRekeyProtections[] = {
    {"chacha20_poly1305", "chacha20-poly1305@openssh.com", "hmac-sha2-256"},
    {"aes128_gcm", "aes128-gcm@openssh.com", "hmac-sha2-256"},
    {"aes256_gcm", "aes256-gcm@openssh.com", "hmac-sha2-256"},
    {"aes128_ctr_hmac", "aes128-ctr", "hmac-sha2-256"},
    {"aes128_ctr_hmac_etm", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256_ctr_hmac", "aes256-ctr", "hmac-sha2-256"},
    {"aes256_ctr_hmac_etm", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
};

// The scripted server of one transfer on channel 0.
class transfer {
 public:
  explicit transfer(const rekey_protection& p) {
    l_.enc_cs = l_.enc_sc = p.cipher;
    l_.mac_cs = l_.mac_sc = p.mac;
  }

  // The first exchange and the channel; false (with a failure added) when
  // either does not complete.
  bool start() {
    EXPECT_EQ(srv_.begin(), 0) << C.conn.why;
    EXPECT_TRUE(srv_.take_client_kexinit());
    EXPECT_EQ(srv_.send_kexinit(l_), 0) << C.conn.why;
    EXPECT_TRUE(srv_.take_kex_init());
    EXPECT_EQ(srv_.feed(srv_.curve_reply()), 0) << C.conn.why;
    srv_.take();
    // Both sides switch to the first keys; sequence numbers restart (strict).
    srv_.c2s = peer_dir{C.conn.tx, 0};
    dirkeys s2c;
    setup_dir(&C, &s2c, 1);
    EXPECT_EQ(srv_.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    srv_.s2c = peer_dir{s2c, 0};
    C.conn.connected = 1;
    C.conn.authed = 1;
    EXPECT_EQ(chan_open_session(&C, 1000), 0) << twsshc_last_error(&C);
    client_out();
    return !::testing::Test::HasFailure();
  }

  // Sends total bytes, starting a re-exchange each time another
  // rekey_every bytes have gone out; the digest of what the client read.
  bytes run(uint64_t total, uint64_t rekey_every) {
    uint64_t next_rekey = rekey_every;
    while (sent_ < total && !::testing::Test::HasFatalFailure() && !C.conn.dead) {
      if (sent_ >= next_rekey) {
        reexchange(total);
        next_rekey = sent_ + rekey_every;
        continue;
      }
      if (!send_data(std::min<uint64_t>(CHUNK, total - sent_))) break;
    }
    EXPECT_EQ(sent_, total);
    EXPECT_EQ(read_, total) << C.conn.why;
    EXPECT_FALSE(C.conn.dead) << C.conn.why;
    return got_.done();
  }

  bytes sent_digest() { return put_.done(); }
  int held_adjusts() const { return held_adjusts_; }
  int exchanges() const { return C.conn.kex_count; }

 private:
  // One CHANNEL_DATA of n bytes within the window, then whatever the client
  // reads and answers.  False when the window is shut.
  bool send_data(uint64_t n) {
    if (window_ == 0) client_out();
    if (window_ == 0) return false;
    n = std::min<uint64_t>(n, window_);
    bytes pl(1 + 4 + 4 + n);
    pl[0] = MSG_CHANNEL_DATA;
    peer_be32(pl.data() + 1, 0);
    peer_be32(pl.data() + 5, uint32_t(n));
    pat_.fill(sent_, pl.data() + 9, n);
    put_.add(pl.data() + 9, n);
    EXPECT_EQ(srv_.feed(pl), 0) << C.conn.why;
    sent_ += n;
    window_ -= n;
    client_reads();
    client_out();
    return true;
  }

  // The client reads everything pending, as a transfer loop would.
  void client_reads() {
    static uint8_t buf[1 << 20];
    const chan_state& h = C.conn.ch[0];
    while (h.pend.len > h.pend_off) {
      int r = twsshc_channel_read(&C, 0, buf, sizeof buf, 1000);
      ASSERT_GT(r, 0) << twsshc_last_error(&C);
      got_.add(buf, size_t(r));
      read_ += uint64_t(r);
    }
  }

  // Opens what the client sent: window adjusts are counted; between its
  // KEXINIT and its NEWKEYS only exchange messages may appear; after NEWKEYS
  // the rest is read under the new keys from sequence number 0.
  void client_out() {
    size_t off = 0;
    while (off < C.conn.out.len) {
      peer_packet p;
      ASSERT_TRUE(peer_open(srv_.c2s, C.conn.out.p + off, C.conn.out.len - off, &p))
          << "client packet at " << off << " does not open";
      off += p.wire;
      ASSERT_FALSE(p.payload.empty());
      const uint8_t t = p.payload[0];
      if (in_exchange_) {
        EXPECT_TRUE(is_kex_msg(t)) << "message " << int(t) << " sent during the exchange";
      }
      if (t == MSG_KEXINIT) {
        in_exchange_ = true;
        srv_.i_c = p.payload;
      } else if (t == MSG_KEX_INIT) {
        srv_.q_c.assign(p.payload.begin() + 5, p.payload.end());
        have_kex_init_ = true;
      } else if (t == MSG_NEWKEYS) {
        in_exchange_ = false;
        after_newkeys_ = true;
        dirkeys k;
        setup_dir(&C, &k, 0);
        srv_.c2s = peer_dir{k, 0};
      } else if (t == MSG_CHANNEL_WINDOW_ADJUST) {
        rbuf r;
        rb_init(&r, p.payload.data() + 1, p.payload.size() - 1);
        EXPECT_EQ(rb_u32(&r), 0u);
        window_ += rb_u32(&r);
        if (after_newkeys_) held_adjusts_++;
      }
    }
    after_newkeys_ = false;
    wb_reset(&C.conn.out);
  }

  // The server's re-exchange with data before its reply and between its
  // reply and its NEWKEYS, each as much as the window allows (up to 1 MiB).
  void reexchange(uint64_t total) {
    have_kex_init_ = false;
    EXPECT_EQ(srv_.send_kexinit(l_), 0) << C.conn.why;
    client_out();
    ASSERT_TRUE(have_kex_init_) << "the client answers at once";
    stream(total, 1 << 20);
    ASSERT_EQ(srv_.feed(srv_.curve_reply()), 0) << C.conn.why;
    client_out();  // NEWKEYS, then what was held
    dirkeys s2c;
    setup_dir(&C, &s2c, 1);
    stream(total, 1 << 20);
    ASSERT_EQ(srv_.feed(msg({MSG_NEWKEYS})), 0) << C.conn.why;
    srv_.s2c = peer_dir{s2c, 0};
  }

  void stream(uint64_t total, uint64_t most) {
    uint64_t until = std::min(total, sent_ + most);
    while (sent_ < until && window_ > 0 && !C.conn.dead)
      if (!send_data(std::min<uint64_t>(CHUNK, until - sent_))) break;
  }

  script_server srv_;
  kex_lists l_;
  pattern pat_;
  digest put_, got_;
  uint64_t sent_ = 0, read_ = 0, window_ = CHAN_WINDOW;
  bool in_exchange_ = false, after_newkeys_ = false, have_kex_init_ = false;
  int held_adjusts_ = 0;
};

class Rekey : public ::testing::TestWithParam<rekey_protection> {
 protected:
  void TearDown() override { client_fresh(); }
};

TEST_P(Rekey, DataBeforeTheServersNewkeysIsDelivered) {
  transfer t(GetParam());
  ASSERT_TRUE(t.start());
  const uint64_t total = 7u << 20;
  bytes got = t.run(total, 2u << 20);
  EXPECT_EQ(got, t.sent_digest());
  EXPECT_GE(t.exchanges(), 3);  // the first and at least two re-exchanges
  EXPECT_GT(t.held_adjusts(), 0) << "the window read during an exchange is given back after it";
}

INSTANTIATE_TEST_SUITE_P(All, Rekey, ::testing::ValuesIn(kRekeyProtections),
                         [](const ::testing::TestParamInfo<rekey_protection>& i) { return std::string(i.param.name); });

// The server rekeys once the transfer passes its default limit of 1 GiB and
// goes on sending while the exchange runs.
TEST(RekeyLong, TransferPastOneGibRekeyedByTheServer) {
  transfer t(kRekeyProtections[0]);
  ASSERT_TRUE(t.start());
  const uint64_t limit = uint64_t(1) << 30;
  const uint64_t total = limit + (8u << 20);
  bytes got = t.run(total, limit);
  EXPECT_EQ(got, t.sent_digest());
  EXPECT_EQ(t.exchanges(), 2);
  client_fresh();
}

}  // namespace
