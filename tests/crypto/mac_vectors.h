// The published MAC answers the HMAC tests share: one section of the NIST
// CAVP HMAC.rsp file and a Wycheproof MAC file, each run through a function
// that gives the full tag (as hex) of a key and a message.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "tw_vectors.h"

namespace mac_vectors {

using bytes = std::vector<uint8_t>;
using mac_hex_fn = std::string (*)(const bytes &key, const bytes &msg);

// Every record of section `section` of nist-cavp/HMAC.rsp ("L=20" is
// SHA-1, "L=32" SHA-256): the first Tlen bytes of the tag are Mac. Adds the
// records checked to *checked.
inline void check_cavp_hmac(const char *section, mac_hex_fn mac, int *checked) {
  std::vector<tw_vectors::rsp_record> recs;
  ASSERT_TRUE(tw_vectors::read_rsp(tw_vectors::path("nist-cavp/HMAC.rsp"), recs));
  for (const auto &r : recs) {
    if (r.section != section || !r.get("Mac")) continue;
    bool a, b, c;
    bytes key = r.bytes("Key", &a), msg = r.bytes("Msg", &b), tag = r.bytes("Mac", &c);
    long long klen = r.num("Klen"), tlen = r.num("Tlen");
    ASSERT_TRUE(a && b && c && klen == (long long)key.size() && tlen == (long long)tag.size())
        << "line " << r.line;
    EXPECT_EQ(mac(key, msg).substr(0, 2 * tag.size()), tw_vectors::hex(tag)) << "COUNT " << r.num("COUNT");
    ++*checked;
  }
}

// Every test of the Wycheproof MAC file `file` (under wycheproof/), whose
// groups' tags are at most `tag_bits_max` bits: a valid tag matches the
// first tagSize/8 bytes, an invalid one never does. Adds to *valid and
// *invalid.
inline void check_wycheproof_mac(const char *file, long long tag_bits_max, mac_hex_fn mac, int *valid,
                                 int *invalid) {
  tw_json::Document doc;
  ASSERT_TRUE(tw_vectors::read_json(tw_vectors::path(std::string("wycheproof/") + file), doc));
  for (const auto &g : tw_json::member(doc, "testGroups")->GetArray()) {
    long long tag_bits = tw_vectors::integer(g, "tagSize");
    ASSERT_TRUE(tag_bits > 0 && tag_bits <= tag_bits_max && tag_bits % 8 == 0);
    for (const auto &t : tw_json::member(g, "tests")->GetArray()) {
      bool a, b, c;
      bytes key = tw_vectors::hexmember(t, "key", &a);
      bytes msg = tw_vectors::hexmember(t, "msg", &b);
      bytes tag = tw_vectors::hexmember(t, "tag", &c);
      ASSERT_TRUE(a && b && c);
      std::string result = tw_vectors::str(t, "result");
      long long id = tw_vectors::integer(t, "tcId");
      // Compare the first tagSize/8 bytes in constant time, as a MAC check does.
      bytes got = tw_vectors::unhex(mac(key, msg));
      bool match = tag.size() == (size_t)tag_bits / 8 && got.size() >= tag.size() &&
                   tw_ct_eq(got.data(), tag.data(), tag.size());
      if (result == "valid") {
        EXPECT_TRUE(match) << "tcId " << id;
        ++*valid;
      } else {
        EXPECT_EQ(result, "invalid") << "tcId " << id;
        EXPECT_FALSE(match) << "tcId " << id;
        ++*invalid;
      }
    }
  }
}

}  // namespace mac_vectors
