// Message dispatch through the test hooks: the gates of the first key
// exchange (strict and not), of a running exchange, the transport messages
// of an established connection, and UNIMPLEMENTED replies.
#include <gtest/gtest.h>

#include "ssh_peer.h"

namespace {

// established: the hook's state; after_kex: as the server's NEWKEYS leaves
// the record (the hook's state is that one too).
// exchange_running / reply_taken: a re-exchange (the server's), before and
// after its KEX_REPLY; first_running / strict_reply_taken: the first
// exchange, not strict and strict.
enum class phase {
  strict_first,
  plain_first_before_kexinit,
  exchange_running,
  reply_taken,
  first_running,
  strict_reply_taken,
  established,
  after_kex
};

// Puts the established test state into one of the dispatch phases.
void enter(phase ph, peer_dir* c2s, peer_dir* s2c) {
  // Each phase starts from the hook's state, with neither cipher nor MAC, and is made by
  // overwriting a few fields of C.conn afterwards. The two peer_dir objects are the server's side
  // of the same connection: s2c seals what the client is fed, c2s opens what it sends.
  client_test_state(CI_NONE, MAC_NONE, c2s, s2c, true);
  switch (ph) {
    case phase::strict_first:
    case phase::plain_first_before_kexinit:
      // A kex_count of 0 marks the first exchange as not yet completed, and idle means that no
      // KEXINIT has been seen. The two phases differ in the strict flag alone.
      C.conn.kex_count = 0;
      C.conn.strict = ph == phase::strict_first ? 1 : 0;
      C.conn.kex = kex_phase::idle;
      break;
    case phase::exchange_running:
    case phase::reply_taken:
    case phase::first_running:
    case phase::strict_reply_taken:
      // The kex_count left by the hook is what makes this a re-exchange. The two first-exchange
      // phases set it back to 0, and only then does the strict flag tell them apart.
      C.conn.kex = kex_phase::exchanging;
      if (ph == phase::first_running || ph == phase::strict_reply_taken) {
        C.conn.kex_count = 0;
        C.conn.strict = ph == phase::strict_reply_taken ? 1 : 0;
      }
      // This overrides the exchanging value set above, so that NEWKEYS is the message now due.
      if (ph == phase::reply_taken || ph == phase::strict_reply_taken) C.conn.kex = kex_phase::reply_taken;
      break;
    case phase::established:
      break;
    case phase::after_kex:
      C.conn.kex = kex_phase::done;
      break;
  }
}

// A KEXINIT payload that parses (the duplicate check comes after parsing).
bytes kexinit_payload() {
  // The fields follow the KEXINIT layout: message number, 16-byte cookie, ten name lists, the flag
  // for a guessed packet and a reserved word. Eight lists offer a single algorithm each and the
  // two language lists are empty. A zero cookie will do, as the payload only has to parse.
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_KEXINIT);
  uint8_t cookie[16] = {0};
  wb_put(&b, cookie, 16);
  const char* lists[10] = {"curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
                           "hmac-sha2-256",     "none",        "none",       "",           ""};
  for (const char* l : lists) wb_cstr(&b, l);
  wb_bool(&b, 0);
  wb_u32(&b, 0);
  // The bytes are copied out before wb_free releases the buffer that b.p points into.
  bytes out(b.p, b.p + b.len);
  wb_free(&b);
  return out;
}

// Builds the message number followed by the service name as a length-prefixed string.
// "ssh-userauth" is the name the client accepts; with "ssh-connection" the gate table expects a
// refusal.
bytes service_accept(const char* name) {
  wbuf b;
  wb_init(&b, 0);
  wb_u8(&b, MSG_SERVICE_ACCEPT);
  wb_cstr(&b, name);
  bytes out(b.p, b.p + b.len);
  wb_free(&b);
  return out;
}

struct gate_case {
  const char* label;
  phase ph;
  // The plain message, starting with its number; peer_seal adds the packet framing when the case
  // runs.
  bytes payload;
  const char* why;  // nullptr: accepted
  uint32_t reason;  // DISCONNECT reason the client sends (0: none sent)
};

class DispatchGate : public ::testing::TestWithParam<gate_case> {
 protected:
  // A refused case leaves C.conn dead, so the shared client is renewed before another test uses
  // it.
  void TearDown() override { client_fresh(); }
};

TEST_P(DispatchGate, AcceptsOrRefuses) {
  const gate_case& g = GetParam();
  peer_dir c2s, s2c;
  enter(g.ph, &c2s, &s2c);
  // The payload goes through the record layer as a server packet would, not straight into
  // dispatch, and whatever the client wrote in answer is then opened with c2s.
  int r = client_feed(peer_seal(s2c, g.payload));
  auto out = peer_take_out(c2s);
  if (!g.why) {
    EXPECT_EQ(r, 0) << C.conn.why;
    EXPECT_FALSE(C.conn.dead);
    // An accepted message may still draw output, for example when a server KEXINIT starts an
    // exchange, so the test rules out a DISCONNECT and not output as such.
    for (const auto& p : out) EXPECT_NE(p.payload.at(0), MSG_DISCONNECT);
    return;
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(C.conn.dead, 1);
  EXPECT_STREQ(C.conn.why, g.why);
  // In the table these are the cases where the server's own DISCONNECT is honoured: the connection
  // ends, but it is not answered with another one.
  if (g.reason == 0) {
    EXPECT_TRUE(out.empty()) << "nothing is sent back";
    return;
  }
  // A refusal sends exactly one packet. Its text must equal C.conn.why, so the server is told the
  // same reason that the client keeps for its caller.
  ASSERT_EQ(out.size(), 1u);
  rbuf rb;
  rb_init(&rb, out[0].payload.data(), out[0].payload.size());
  EXPECT_EQ(rb_u8(&rb), MSG_DISCONNECT);
  EXPECT_EQ(rb_u32(&rb), g.reason);
  char text[200];
  ASSERT_EQ(rb_cstr(&rb, text, sizeof text), 0);
  EXPECT_STREQ(text, g.why);
}

const char* kStrict = "strict KEX: unexpected message during initial key exchange";

// The same message recurs in several phases, which shows that the phase decides. IGNORE passes in
// a plain exchange but is fatal in a strict one, even after the reply. The bytes {MSG_KEXINIT, 1}
// are a duplicate while an exchange runs and a bad KEXINIT when established, so the phase is
// judged before the content. In CHANNEL_DATA, 0,0,0,5 is the channel, 0,0,0,1 the length and 'x'
// the data; the cut version stops after the channel number. The window adjust adds 0,0,1,0, which
// is 256 bytes.
const gate_case kGates[] = {
    {"strict_ignore", phase::strict_first, {MSG_IGNORE, 0, 0, 0, 0}, kStrict, DC_PROTOCOL},
    {"strict_debug", phase::strict_first, {MSG_DEBUG, 0}, kStrict, DC_PROTOCOL},
    {"strict_disconnect", phase::strict_first, {MSG_DISCONNECT, 0, 0, 0, 2}, kStrict, DC_PROTOCOL},
    {"strict_service", phase::strict_first, {MSG_SERVICE_REQUEST}, kStrict, DC_PROTOCOL},
    {"strict_kexreply_early", phase::strict_first, {MSG_KEX_REPLY}, "unexpected KEX_REPLY", DC_PROTOCOL},
    {"strict_newkeys_early", phase::strict_first, {MSG_NEWKEYS}, "unexpected NEWKEYS", DC_PROTOCOL},
    {"plain_ignore", phase::plain_first_before_kexinit, {MSG_IGNORE, 0, 0, 0, 0}, nullptr, 0},
    {"plain_debug", phase::plain_first_before_kexinit, {MSG_DEBUG, 0}, nullptr, 0},
    {"plain_unimplemented", phase::plain_first_before_kexinit, {MSG_UNIMPLEMENTED, 0, 0, 0, 0}, nullptr, 0},
    {"plain_service", phase::plain_first_before_kexinit, {MSG_SERVICE_REQUEST}, "message before KEXINIT", DC_PROTOCOL},
    {"plain_channel_data", phase::plain_first_before_kexinit, {MSG_CHANNEL_DATA, 0, 0, 0, 0}, "message before KEXINIT", DC_PROTOCOL},
    {"plain_disconnect", phase::plain_first_before_kexinit, {MSG_DISCONNECT, 0, 0, 0, 2}, "server disconnected", 0},
    {"running_debug", phase::exchange_running, {MSG_DEBUG, 0}, nullptr, 0},
    {"running_ignore", phase::exchange_running, {MSG_IGNORE}, nullptr, 0},
    // A re-exchange passes the connection layer's messages on; the first
    // exchange does not, and the login layer's stay out.
    {"running_channel_data", phase::exchange_running, {MSG_CHANNEL_DATA, 0, 0, 0, 5, 0, 0, 0, 1, 'x'}, nullptr, 0},
    {"running_channel_data_cut", phase::exchange_running, {MSG_CHANNEL_DATA, 0, 0, 0, 0}, "bad CHANNEL_DATA", DC_PROTOCOL},
    {"running_window_adjust", phase::exchange_running, {MSG_CHANNEL_WINDOW_ADJUST, 0, 0, 0, 5, 0, 0, 1, 0}, nullptr, 0},
    {"reply_taken_channel_data", phase::reply_taken, {MSG_CHANNEL_DATA, 0, 0, 0, 5, 0, 0, 0, 1, 'x'}, nullptr, 0},
    {"running_userauth_success", phase::exchange_running, {MSG_USERAUTH_SUCCESS}, "non-transport message during key exchange", DC_PROTOCOL},
    {"first_channel_data", phase::first_running, {MSG_CHANNEL_DATA, 0, 0, 0, 5, 0, 0, 0, 1, 'x'}, "non-transport message during key exchange", DC_PROTOCOL},
    // Out-of-order exchange messages name what was due.
    {"running_second_kexinit", phase::exchange_running, {MSG_KEXINIT, 1}, "duplicate KEXINIT", DC_PROTOCOL},
    {"reply_taken_kexinit", phase::reply_taken, {MSG_KEXINIT, 1}, "expected NEWKEYS, got message 20", DC_PROTOCOL},
    {"reply_taken_kex31", phase::reply_taken, {MSG_KEX_REPLY}, "expected NEWKEYS, got message 31", DC_PROTOCOL},
    {"reply_taken_ignore", phase::reply_taken, {MSG_IGNORE, 0, 0, 0, 0}, nullptr, 0},
    {"reply_taken_newkeys", phase::reply_taken, {MSG_NEWKEYS}, nullptr, 0},
    {"strict_reply_taken_kexinit", phase::strict_reply_taken, {MSG_KEXINIT, 1}, "strict KEX: expected NEWKEYS, got message 20", DC_PROTOCOL},
    {"strict_reply_taken_ignore", phase::strict_reply_taken, {MSG_IGNORE, 0, 0, 0, 0}, "strict KEX: expected NEWKEYS, got message 2", DC_PROTOCOL},
    {"strict_reply_taken_newkeys", phase::strict_reply_taken, {MSG_NEWKEYS}, nullptr, 0},
    {"running_ext_info", phase::exchange_running, {MSG_EXT_INFO, 0, 0, 0, 0}, "non-transport message during key exchange", DC_PROTOCOL},
    {"running_kex30", phase::exchange_running, {MSG_KEX_INIT}, "unexpected KEX message", DC_PROTOCOL},
    {"running_kex40", phase::exchange_running, {40}, "unexpected KEX message", DC_PROTOCOL},
    {"running_newkeys_before_ours", phase::exchange_running, {MSG_NEWKEYS}, "unexpected NEWKEYS", DC_PROTOCOL},
    {"running_disconnect", phase::exchange_running, {MSG_DISCONNECT}, "server disconnected", 0},
    {"established_ext_info", phase::established, {MSG_EXT_INFO, 0, 0, 0, 0}, nullptr, 0},
    {"established_second_newkeys", phase::established, {MSG_NEWKEYS}, "unexpected NEWKEYS", DC_PROTOCOL},
    {"after_kex_kex_reply", phase::after_kex, {MSG_KEX_REPLY}, "unexpected KEX_REPLY", DC_PROTOCOL},
    {"established_kex30", phase::established, {MSG_KEX_INIT, 1, 2}, "unexpected KEX message", DC_PROTOCOL},
    {"established_kex49", phase::established, {49}, "unexpected KEX message", DC_PROTOCOL},
    {"established_service_connection", phase::established, service_accept("ssh-connection"), "unexpected service accept", DC_SERVICE},
    {"established_service_cut", phase::established, {MSG_SERVICE_ACCEPT, 0, 0}, "unexpected service accept", DC_SERVICE},
    {"established_bad_kexinit", phase::established, {MSG_KEXINIT, 1}, "bad KEXINIT", DC_PROTOCOL},
    {"after_kex_second_newkeys", phase::after_kex, {MSG_NEWKEYS}, "unexpected NEWKEYS", DC_PROTOCOL},
    {"after_kex_debug", phase::after_kex, {MSG_DEBUG, 1}, nullptr, 0},
    {"established_disconnect", phase::established, {MSG_DISCONNECT, 0, 0, 0, 11}, "server disconnected", 0},
    // The hook's state is that of a completed exchange: a server KEXINIT
    // starts the next one.
    {"test_state_kexinit", phase::established, kexinit_payload(), nullptr, 0},
    {"after_kex_kexinit", phase::after_kex, kexinit_payload(), nullptr, 0},
};

// The label becomes part of the test's name, so each one must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DispatchGate, ::testing::ValuesIn(kGates),
                         [](const ::testing::TestParamInfo<gate_case>& i) { return std::string(i.param.label); });

TEST(Dispatch, EmptyPayloadRefused) {
  client_test_state(CI_NONE, MAC_NONE, nullptr, nullptr, true);
  // Calling dispatch directly hands it a length of 0 with a null pointer, so the length has to be
  // checked before the message number is read. No packet is sealed or opened here, hence the null
  // directions.
  EXPECT_EQ(dispatch(&C, nullptr, 0, 0), -1);
  EXPECT_STREQ(C.conn.why, "empty packet");
}

TEST(Dispatch, ServiceAcceptUserauthSetsFlag) {
  peer_dir c2s, s2c;
  client_test_state(CI_NONE, MAC_NONE, &c2s, &s2c, true);
  // Clearing the flag first makes the check below prove that this message set it, whatever state
  // the hook left.
  C.conn.svc_userauth = 0;
  ASSERT_EQ(client_feed(peer_seal(s2c, service_accept("ssh-userauth"))), 0);
  EXPECT_EQ(C.conn.svc_userauth, 1);
}

// Unknown numbers are answered with UNIMPLEMENTED naming the sequence
// number of the packet refused (RFC 4253 section 11.4).
TEST(Dispatch, UnimplementedCarriesSequenceNumber) {
  peer_dir c2s, s2c;
  client_test_state(CI_NONE, MAC_NONE, &c2s, &s2c, true);
  // Five accepted packets move the sequence number on first, so a reply that carried a fixed 0
  // would not pass.
  for (int i = 0; i < 5; i++) ASSERT_EQ(client_feed(peer_seal(s2c, msg({MSG_IGNORE}))), 0);
  // These include both ends of the byte range, 0 and 255, and numbers right beside known ones: 19
  // and 22 around KEXINIT and NEWKEYS, and 29 just below the key exchange messages.
  // SERVICE_REQUEST has a name, but as a message from the server it is treated as unknown too.
  const uint8_t numbers[] = {MSG_SERVICE_REQUEST, 0, 200, 8, 19, 22, 29, 128, 255};
  for (uint8_t t : numbers) {
    // The number is read before peer_seal uses it for the packet; read afterwards, it would belong
    // to the next one.
    uint32_t seq = s2c.seq;
    ASSERT_EQ(client_feed(peer_seal(s2c, msg({t, 9, 9}))), 0) << int(t);
    auto out = peer_take_out(c2s);
    ASSERT_EQ(out.size(), 1u) << int(t);
    bytes want = {MSG_UNIMPLEMENTED, 0, 0, 0, 0};
    // The sequence number goes big-endian into bytes 1 to 4: 7, for instance, gives
    // MSG_UNIMPLEMENTED, 0, 0, 0, 7.
    peer_be32(want.data() + 1, seq);
    EXPECT_EQ(out[0].payload, want) << int(t);
  }
  EXPECT_FALSE(C.conn.dead);
}

TEST(Dispatch, IgnoreNextKexDropsOneMessage) {
  peer_dir c2s, s2c;
  client_test_state(CI_NONE, MAC_NONE, &c2s, &s2c, true);
  // In the wrong_guess state the next key exchange message is dropped without an error and the
  // state moves to exchanging. The allowance covers one message, so the identical second packet is
  // refused.
  C.conn.kex = kex_phase::wrong_guess;
  ASSERT_EQ(client_feed(peer_seal(s2c, msg({MSG_KEX_INIT, 1}))), 0);
  EXPECT_EQ(C.conn.kex, kex_phase::exchanging);
  EXPECT_EQ(client_feed(peer_seal(s2c, msg({MSG_KEX_INIT, 1}))), -1);
  EXPECT_STREQ(C.conn.why, "unexpected KEX message");
}

// A server DISCONNECT ends the connection; later feeds are refused.
TEST(Dispatch, DeadConnectionRefusesFurtherBytes) {
  peer_dir c2s, s2c;
  client_test_state(CI_NONE, MAC_NONE, &c2s, &s2c, true);
  bytes two = peer_seal(s2c, msg({MSG_DISCONNECT, 0, 0, 0, 11}));
  // Both packets are sealed in the order they are fed, since each takes the next sequence number,
  // and they arrive in a single call. Type 200 would normally draw an UNIMPLEMENTED reply, so the
  // empty output buffer shows that it was not handled after the DISCONNECT.
  bytes next = peer_seal(s2c, msg({200}));
  two.insert(two.end(), next.begin(), next.end());
  EXPECT_EQ(client_feed(two), -1);
  EXPECT_STREQ(C.conn.why, "server disconnected");
  EXPECT_EQ(C.conn.out.len, 0u);
  // This byte is not even a sealed packet; a dead connection refuses input in a later call as
  // well.
  EXPECT_EQ(client_feed(msg({1})), -1);
}

}  // namespace
