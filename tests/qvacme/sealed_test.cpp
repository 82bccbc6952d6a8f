// SPDX-License-Identifier: Apache-2.0
// Sealing secrets under the fleet key: what opens, what is refused and why.
#include "storage/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "shared/text.h"
#include "support/temp_dir.h"

namespace {

using qvacme::FleetKey;

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kOtherHex[] = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

FleetKey key_of(const char* text) {
  std::string why;
  std::optional<FleetKey> k = FleetKey::from_text(text, why);
  EXPECT_TRUE(k) << why;
  return *k;
}

TEST(FleetKey, TextsAndId) {
  const FleetKey k = key_of(kKeyHex);
  EXPECT_EQ(k.id().size(), 16u);
  // The same 32 bytes in base64, with white space around, are the same key.
  std::string bytes;
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i);
  EXPECT_EQ(key_of((" " + qvacme::base64(bytes) + "\n").c_str()).id(), k.id());
  EXPECT_EQ(key_of(std::string(kKeyHex).append("\n").c_str()).id(), k.id());
  EXPECT_NE(key_of(kOtherHex).id(), k.id());
  for (const std::string& bad : {std::string(kKeyHex).substr(2), std::string(kKeyHex) + "00",
                                std::string(kKeyHex).replace(10, 1, "g"), qvacme::base64(bytes.substr(1)) + "=",
                                std::string()}) {
    std::string why;
    EXPECT_FALSE(FleetKey::from_text(bad, why)) << bad;
    EXPECT_NE(why.find("64 hex digits"), std::string::npos) << why;
  }
  // A generated key reads back, and two differ.
  std::string why;
  const auto a = qvacme::new_fleet_key_text(why);
  const auto b = qvacme::new_fleet_key_text(why);
  ASSERT_TRUE(a && b) << why;
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(FleetKey::from_text(*a, why)) << why;
}

TEST(FleetKey, FileTrust) {
  qvtest::TempDir dir;
  const std::string path = dir.file("fleet.key");
  qvtest::write_file(path, std::string(kKeyHex) + "\n");
  std::string why;
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(FleetKey::read(path, why));
  EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const auto k = FleetKey::read(path, why);
  ASSERT_TRUE(k) << why;
  EXPECT_EQ(k->id(), key_of(kKeyHex).id());
  qvtest::write_file(path, "not a key\n");
  EXPECT_FALSE(FleetKey::read(path, why));
  EXPECT_EQ(why.find("not a key"), std::string::npos) << "the file's text in a message: " << why;
}

// What a sealed value opens to, or the line that refuses it.
TEST(Sealed, Table) {
  const FleetKey k = key_of(kKeyHex);
  const std::string secret = "-----BEGIN PRIVATE KEY-----\nMIG...\n-----END PRIVATE KEY-----\n";
  const std::string at = "certs/example.org/private.key";
  std::string why;
  const auto box = qvacme::seal(k, at, secret, why);
  ASSERT_TRUE(box) << why;
  EXPECT_TRUE(qvacme::is_sealed(*box));
  EXPECT_EQ(box->find("PRIVATE"), std::string::npos);
  EXPECT_NE(box->find(k.id()), std::string::npos) << "the key id beside the value";
  EXPECT_EQ(box->find('\n'), box->size() - 1) << "one line";
  // A fresh nonce each time: the same secret seals differently.
  EXPECT_NE(*qvacme::seal(k, at, secret, why), *box);

  auto altered = [&](size_t from_end) {
    std::string b = *box;
    char& c = b[b.size() - 1 - from_end];
    c = c == 'A' ? 'B' : 'A';
    return b;
  };
  std::string other_id = *box;
  other_id.replace(other_id.find(k.id()), 16, key_of(kOtherHex).id());
  struct Case {
    const char* what;
    FleetKey key;
    std::string storage_key;
    std::string value;
    const char* opens_or_error;  // nullptr: opens to secret
  };
  const Case cases[] = {
      {"round trip", k, at, *box, nullptr},
      {"another host's fleet key", key_of(kOtherHex), at, *box, "sealed under fleet key"},
      {"key id rewritten", k, at, other_id, "sealed under fleet key"},
      {"key id rewritten to this host's", key_of(kOtherHex), at, other_id, "does not open"},
      {"tag altered", k, at, altered(3), "does not open"},
      {"ciphertext altered", k, at, altered(40), "does not open"},
      {"moved to another key", k, "certs/example.net/private.key", *box, "does not open"},
      {"cut", k, at, box->substr(0, 40), "cut or not base64"},
      {"not base64", k, at, "qvacme-sealed:1:" + k.id() + ":!!!!\n", "cut or not base64"},
      {"no key id", k, at, "qvacme-sealed:1:", "without a key id"},
      {"in the clear", k, at, secret, "not a sealed value"},
  };
  for (const Case& c : cases) {
    const auto plain = qvacme::unseal(c.key, c.storage_key, c.value, why);
    if (!c.opens_or_error) {
      ASSERT_TRUE(plain) << c.what << ": " << why;
      EXPECT_EQ(*plain, secret) << c.what;
      continue;
    }
    EXPECT_FALSE(plain) << c.what;
    EXPECT_NE(why.find(c.opens_or_error), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.find("MIG"), std::string::npos) << c.what << ": " << why;
  }
  // Every cut of a sealed value is refused (the last byte is its newline).
  for (size_t n = 0; n + 1 < box->size(); ++n)
    EXPECT_FALSE(qvacme::unseal(k, at, box->substr(0, n), why)) << n;
  // Empty and binary secrets survive too.
  for (const std::string& plain : {std::string(), std::string("\0\xff\n", 3)}) {
    const auto b = qvacme::seal(k, at, plain, why);
    ASSERT_TRUE(b) << why;
    EXPECT_EQ(qvacme::unseal(k, at, *b, why).value_or("?"), plain);
  }
}

TEST(Sealed, SecretKeys) {
  const std::map<std::string, bool> cases = {
      {"certs/a/private.key", true}, {"accounts/x/y/account.key", true}, {"certs/a/certificate.pem", false},
      {"certs/a/renewal.json", false}, {".key", false}, {"key", false}, {"certs/a.key/settings", false}};
  for (const auto& [key, secret] : cases) EXPECT_EQ(qvacme::is_secret_key(key), secret) << key;
}

}  // namespace
