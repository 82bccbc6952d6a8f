// SPDX-License-Identifier: Apache-2.0
// Building TXT queries and reading replies, without any socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"
#include "dns/txt_query.h"
#include "support/dns_test_server.h"

namespace {

using qvtest::Bytes;
using qvtest::DnsReply;

Bytes build(const char *name, uint16_t id = 0x1234) {
  uint8_t buf[quivarel::kDnsQueryBufferSize];
  int n = quivarel::build_txt_query(name, id, buf, sizeof buf);
  return n < 0 ? Bytes{} : Bytes(buf, buf + n);
}

TEST(DnsQueryBuild, EncodesNames) {
  const Bytes a_bc = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x01, 0x61, 0x02, 0x62, 0x63, 0x00, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(build("a.bc"), a_bc);
  EXPECT_EQ(build("a.bc."), a_bc);

  const Bytes root = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01};
  EXPECT_EQ(build(""), root);

  // Label bytes go out untouched, case included.
  Bytes mixed = build("Ab.c-D");
  ASSERT_EQ(mixed.size(), 24u);
  EXPECT_EQ(std::string(mixed.begin() + 12, mixed.begin() + 20), std::string("\x02" "Ab\x03" "c-D\x00", 8));
}

TEST(DnsQueryBuild, LengthLimits) {
  std::string longest;  // 15 labels of 63 bytes and one of 44: a 1022-byte query
  for (int k = 0; k < 15; ++k) longest += std::string(63, 'a') + ".";
  EXPECT_EQ(build((longest + std::string(44, 'b')).c_str()).size(), 1022u);
  EXPECT_TRUE(build((longest + std::string(45, 'b')).c_str()).empty());
  EXPECT_TRUE(build((longest + std::string(44, 'b') + ".c").c_str()).empty());
  EXPECT_EQ(build((std::string(63, 'x') + ".y").c_str()).size(), 16u + 67u);

  uint8_t small[21];
  EXPECT_EQ(quivarel::build_txt_query("a.bc", 1, small, sizeof small), -1);
}

TEST(DnsQueryBuild, RefusesBadLabels) {
  const std::string label64(64, 'x');
  for (const std::string &name : {std::string(".a"), std::string("a..b"), std::string("."),
                                  std::string(".."), std::string("a.."), label64,
                                  "a." + label64 + ".b"}) {
    SCOPED_TRACE(name);
    uint8_t buf[quivarel::kDnsQueryBufferSize];
    EXPECT_EQ(quivarel::build_txt_query(name.c_str(), 1, buf, sizeof buf), -1);
  }
}

constexpr int kSameAsResult = -2;

struct ReplyCase {
  const char *what;
  Bytes reply;
  int max_slots;
  int result;
  std::vector<std::string> texts;
  int handed = kSameAsResult;  // texts a visitor that never stops receives
};

constexpr uint16_t kId = 0x4321;

DnsReply answers(uint16_t ancount) {
  DnsReply r(kId, 1, ancount);
  r.question("a.bc");
  return r;
}

Bytes ten_txt() {
  DnsReply r = answers(10);
  for (int k = 0; k < 10; ++k) r.txt({"t" + std::to_string(k)});
  return r.bytes();
}

Bytes first_bytes(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

TEST(DnsReplyParse, Table) {
  const std::string s200(200, 'x'), s100(100, 'y');
  const Bytes good = answers(1).txt({"ok"}).bytes();
  const std::vector<ReplyCase> cases = {
      {"answer count 0", answers(0).bytes(), 8, 0, {}},
      {"no slots", good, 0, 0, {}, 1},
      {"one text", good, 8, 1, {"ok"}},
      {"CNAME then two TXT",
       answers(3).record(5, {1, 'b', 2, 'b', 'c', 0}).txt({"one"}).txt({"two"}).bytes(), 8, 2,
       {"one", "two"}},
      {"strings joined", answers(1).txt({"abc", "def"}).bytes(), 8, 1, {"abcdef"}},
      {"cut at 255", answers(1).txt({s200, s100}).bytes(), 8, 1, {s200 + s100.substr(0, 55)}},
      {"string past the record data", answers(1).record(16, {2, 'a', 'b', 5, 'c', 'd'}).bytes(),
       8, 1, {"ab"}},
      {"first string past the record data", answers(1).record(16, {9, 'a'}).bytes(), 8, 1, {""}},
      {"zero-length TXT", answers(2).record(16, {}).txt({"z"}).bytes(), 8, 2, {"", "z"}},
      {"ten records into 8 slots", ten_txt(), 8, 8,
       {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"}, 10},
      {"record running past the datagram",
       answers(3).txt({"a"}).txt({"b"}).u16(0xC00C).u16(16).u16(1).u16(0).u16(60).u16(10)
           .raw({2, 'c', 'c'}).bytes(),
       8, 2, {"a", "b"}},
      {"record header cut", answers(2).txt({"a"}).raw({0xC0, 0x0C, 0, 16, 0}).bytes(), 8, 1, {"a"}},
      {"fewer records than counted", answers(5).txt({"a"}).bytes(), 8, 1, {"a"}},
      {"no question", DnsReply(kId, 0, 1).txt({"q0"}).bytes(), 8, 1, {"q0"}},
      {"compressed question",
       DnsReply(kId, 1, 1).raw({0xC0, 0x0C}).u16(16).u16(1).txt({"cq"}).bytes(), 8, 1, {"cq"}},
      {"owner name in labels", answers(1).name("a.bc").u16(16).u16(1).u16(0).u16(60).u16(3)
                                   .raw({2, 'l', 'n'}).bytes(),
       8, 1, {"ln"}},
      {"wrong identifier", DnsReply(kId ^ 1, 1, 1).question("a.bc").txt({"x"}).bytes(), 8, -1, {}},
      {"11 bytes", first_bytes(good, 11), 8, -1, {}},
      {"header only", first_bytes(good, 12), 8, 0, {}},
      {"65535 questions claimed, none sent", DnsReply(kId, 0xFFFF, 1).bytes(), 8, 0, {}},
  };
  for (const ReplyCase &c : cases) {
    SCOPED_TRACE(c.what);
    // One spare slot past the end shows that nothing beyond max_slots is touched.
    std::vector<char> slots(quivarel::kTxtSlotSize * (c.max_slots + 1), '\x7f');
    int n = quivarel::parse_txt_reply(c.reply.data(), c.reply.size(), kId, slots.data(),
                                      c.max_slots);
    ASSERT_EQ(n, c.result);
    std::vector<std::string> texts;
    for (int j = 0; j < n; ++j) {
      const char *slot = slots.data() + quivarel::kTxtSlotSize * j;
      std::size_t len = strnlen(slot, quivarel::kTxtSlotSize);
      ASSERT_LT(len, static_cast<std::size_t>(quivarel::kTxtSlotSize));
      texts.emplace_back(slot, len);
    }
    EXPECT_EQ(texts, c.texts);
    for (std::size_t k = quivarel::kTxtSlotSize * static_cast<std::size_t>(n < 0 ? 0 : n);
         k < slots.size(); ++k)
      ASSERT_EQ(slots[k], '\x7f') << "byte " << k;

    // The walk behind the slots hands over the same texts, and all of them.
    std::vector<std::string> all;
    int m = quivarel::read_txt_reply(c.reply.data(), c.reply.size(), kId, [&](std::string_view t) {
      all.emplace_back(t);
      return true;
    });
    EXPECT_EQ(m, c.handed == kSameAsResult ? c.result : c.handed);
    EXPECT_EQ(static_cast<int>(all.size()), m < 0 ? 0 : m);
    all.resize(std::min(all.size(), texts.size()));
    EXPECT_EQ(all, texts);
  }
}

}  // namespace
