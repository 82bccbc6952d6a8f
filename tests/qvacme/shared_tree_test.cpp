// SPDX-License-Identifier: Apache-2.0
// A storage directory as a fleet shares it: which files travel under which
// keys, which of two pairs is the newer, and a tree copied through a store
// and back; and the remembered store setting.
#include "storage/shared_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "storage/file_store.h"
#include "storage/fleet_setting.h"
#include "support/temp_dir.h"

namespace qvacme {
namespace {

struct Pair {
  std::string chain, key;
};

// A chain and its key made by Python's cryptography, valid from not_before
// to not_after.
Pair make_pair(std::time_t not_before, std::time_t not_after, const std::string& serial_hex) {
  const std::string cmd = "python3 '" QVACME_TEST_SOURCE_DIR "/make_test_cert.py' " + std::to_string(not_before) +
                          " " + std::to_string(not_after) + " " + serial_hex + " a.example";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  const size_t key_at = out.find("KEY\n"), id_at = out.find("ID ");
  if (key_at == std::string::npos || id_at == std::string::npos) {
    ADD_FAILURE() << "make_test_cert.py failed: " << out;
    return {};
  }
  return {out.substr(0, key_at), out.substr(key_at + 4, id_at - key_at - 4)};
}

constexpr std::time_t kDay = 86400;
constexpr std::time_t kJan = 1798761600;  // 2027-01-01

TEST(SharedTree, KeysOfACertificate) {
  const struct {
    const char* key;
    const char* name;
  } rows[] = {
      {"certs/a.example/qvacme.json", "a.example"},
      {"certs/shop/www/private.key", "shop/www"},
      {"certs/a.example/events.log", "a.example"},
      {"certs/a.example/qvacme.lock", ""},  // not a file that travels
      {"certs/qvacme.json", ""},            // no name
      {"accounts/a.example/qvacme.json", ""},
      {"certs/a.example/sub/other", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(certificate_of_key(r.key), r.name) << r.key;
  EXPECT_EQ(certificate_of_key(certificate_key("shop/www", "certificate.pem")), "shop/www");
}

TEST(SharedTree, NewerPair) {
  const Pair old = make_pair(kJan, kJan + 90 * kDay, "01");
  const Pair later = make_pair(kJan + 30 * kDay, kJan + 120 * kDay, "02");
  const Pair longer = make_pair(kJan, kJan + 100 * kDay, "03");
  const Pair twin = make_pair(kJan, kJan + 90 * kDay, "04");  // the same dates as old
  const struct {
    const char* what;
    std::string local, stored;
    PairOrder want;
  } rows[] = {
      {"same text", old.chain, old.chain, PairOrder::kSame},
      {"later notBefore here", later.chain, old.chain, PairOrder::kLocalNewer},
      {"later notBefore in the store", old.chain, later.chain, PairOrder::kStoreNewer},
      {"same notBefore, later notAfter here", longer.chain, old.chain, PairOrder::kLocalNewer},
      {"the same dates: the store wins", twin.chain, old.chain, PairOrder::kStoreNewer},
      {"none here", "", old.chain, PairOrder::kStoreNewer},
      {"none in the store", old.chain, "", PairOrder::kLocalNewer},
      {"unreadable here", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", old.chain,
       PairOrder::kStoreNewer},
      {"unreadable in the store", old.chain, "garbage", PairOrder::kLocalNewer},
  };
  for (const auto& r : rows) EXPECT_EQ(newer_pair(r.local, r.stored), r.want) << r.what;
}

class TreeThroughStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    store_ = open_file_store(store_dir_.path(), why);
    ASSERT_TRUE(store_) << why;
    pair_ = make_pair(kJan, kJan + 90 * kDay, "0a");
  }
  // Puts files as they are, in one write.
  void put(const std::string& name, const std::map<std::string, std::string>& files) {
    std::vector<StoreChange> changes;
    for (const auto& [file, text] : files) changes.push_back(StoreChange::put(certificate_key(name, file), text));
    std::string why;
    ASSERT_EQ(store_->write(changes, {}, nullptr, why), WriteResult::kWritten) << why;
  }
  TreeSnapshot tree(const std::string& name) {
    TreeSnapshot t;
    std::string why;
    EXPECT_TRUE(read_tree(*store_, name, t, why)) << why;
    return t;
  }

  qvtest::TempDir store_dir_, host_;
  std::unique_ptr<Store> store_;
  Pair pair_;
};

TEST_F(TreeThroughStore, ADirectoryCopiedIntoTheStoreAndBack) {
  const std::map<std::string, std::string> files = {{"qvacme.json", "{\"format\":1}"},
                                                    {"certificate.pem", pair_.chain},
                                                    {"private.key", pair_.key},
                                                    {"events.log", "a line\n"}};
  put("shop/www", std::map<std::string, std::string>{{"qvacme.json", "{}"}});
  const TreeSnapshot before = tree("shop/www");
  // Only what differs travels.
  const auto changes = changes_for("shop/www", files, before);
  ASSERT_EQ(changes.size(), 4u);
  std::string why;
  ASSERT_EQ(store_->write(changes, {}, nullptr, why), WriteResult::kWritten) << why;
  EXPECT_TRUE(changes_for("shop/www", files, tree("shop/www")).empty());
  std::vector<std::string> names;
  ASSERT_TRUE(stored_certificates(*store_, names, why)) << why;
  EXPECT_EQ(names, std::vector<std::string>{"shop/www"});

  const std::string dir = host_.path() + "/www";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  bool lost = true;
  ASSERT_EQ(write_tree(tree("shop/www"), dir, nullptr, lost), "");
  EXPECT_FALSE(lost);
  why.clear();
  EXPECT_EQ(local_files(dir, why), files);
  EXPECT_EQ(why, "");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/private.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TreeThroughStore, APairThatDoesNotMatchIsNeverWritten) {
  const Pair other = make_pair(kJan, kJan + 90 * kDay, "0b");
  const std::string dir = host_.path();
  const struct {
    const char* what;
    std::map<std::string, std::string> stored;
    std::vector<std::string> only;
  } rows[] = {
      {"another certificate's key", {{"certificate.pem", pair_.chain}, {"private.key", other.key}}, {}},
      {"a certificate without its key", {{"certificate.pem", pair_.chain}}, {}},
      {"half a pair asked for", {{"certificate.pem", pair_.chain}, {"private.key", pair_.key}}, {"certificate.pem"}},
  };
  for (const auto& r : rows) {
    TreeSnapshot t;
    for (const auto& [file, text] : r.stored) t.files[file] = StoredValue{text, 1, 1};
    t.files["qvacme.json"] = StoredValue{"{}", 1, 1};
    bool lost = false;
    EXPECT_NE(write_tree(t, dir, r.only.empty() ? nullptr : &r.only, lost), "") << r.what;
    std::string why;
    EXPECT_TRUE(local_files(dir, why).empty()) << r.what << ": something was written";
  }
}

TEST(RememberedStore, ReadAndRefused) {
  qvtest::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string path = dir.file("store");
  const struct {
    const char* text;
    bool ok;
    const char* url;
    const char* why;  // a part of it
  } rows[] = {
      {"store=etcd://127.0.0.1:2379/q\nfleet-key=/k\n# note\n\nstore-credentials=/c\n", true, "etcd://127.0.0.1:2379/q",
       ""},
      {"store=/var/lib/qvacme\n", false, "", "is not an etcd:// URL"},
      {"fleet-key=/k\n", false, "", "no store=URL line"},
      {"store=etcd://h/q\nfleetkey=/k\n", false, "", "line 2: unknown name \"fleetkey\""},
      {"store=\n", false, "", "line 1: store wants a value"},
      // What the file says is shown, but never as terminal controls.
      {"store=/srv/q\x1b[2J\r\n", false, "", "is not an etcd:// URL"},
      {"store=etcd://h/q\n\x1b]0;x\x07=1\n", false, "", "line 2: unknown name"},
  };
  for (const auto& r : rows) {
    qvtest::write_file(path, r.text);
    chmod(path.c_str(), 0600);
    StoreOptions o;
    std::string why;
    EXPECT_EQ(with_remembered_store(path, o, why), r.ok) << r.text << why;
    EXPECT_NE(why.find(r.why), std::string::npos) << r.text << ": " << why;
    EXPECT_TRUE(std::none_of(why.begin(), why.end(), [](char c) { return c >= 0 && c < 0x20; })) << why;
    EXPECT_EQ(o.url.value_or(""), r.url) << r.text;
  }
  // The command line's store wins whole; its own files win over the remembered ones.
  qvtest::write_file(path, "store=etcd://h:1/q\nfleet-key=/remembered\nstore-credentials=/c\n");
  StoreOptions given;
  given.fleet_key = "/given";
  std::string why;
  ASSERT_TRUE(with_remembered_store(path, given, why)) << why;
  EXPECT_EQ(given.fleet_key.value_or(""), "/given");
  EXPECT_EQ(given.credentials.value_or(""), "/c");
  given = StoreOptions{};
  given.url = "etcd://other:1/p";
  ASSERT_TRUE(with_remembered_store(path, given, why));
  EXPECT_FALSE(given.fleet_key);
  // Writable by others: not read at all.
  chmod(path.c_str(), 0622);
  StoreOptions none;
  EXPECT_FALSE(with_remembered_store(path, none, why));
  EXPECT_NE(why.find("not trusted"), std::string::npos) << why;
  EXPECT_FALSE(none.url);
}

}  // namespace
}  // namespace qvacme
