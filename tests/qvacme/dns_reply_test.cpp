// SPDX-License-Identifier: Apache-2.0
// Reading DNS replies for the propagation check: every section, names through
// compression, and refusal of anything cut short or malformed.
#include "dns/dns_reply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using qvacme::DnsReply;

// Builds a reply byte by byte.
struct Wire {
  Bytes b;
  Wire& u8(unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v & 0xff); }
  Wire& u32(uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
  Wire& bytes(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Wire& name(const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
      size_t end = dotted.find('.', start);
      if (end == std::string::npos) end = dotted.size();
      u8(static_cast<unsigned>(end - start)).bytes(dotted.substr(start, end - start));
      start = end + 1;
    }
    return u8(0);
  }
  Wire& pointer(unsigned offset) { return u16(0xC000 | offset); }
  Wire& header(unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    return u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Owner as a pointer, class IN, TTL 300, then the data with its length.
  Wire& rr(unsigned owner, unsigned type, const Bytes& data) {
    pointer(owner).u16(type).u16(1).u32(300).u16(static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

Bytes name_bytes(const std::string& dotted) { return Wire().name(dotted).b; }

// Flags: response, authoritative, NXDOMAIN. One of each record type the
// check reads, names compressed against the question (offset 12).
Bytes full_reply() {
  Wire w;
  w.header(0x8403, 1, 4, 1, 1).name("_acme-challenge.WWW.example.org").u16(16).u16(1);
  // "_acme-challenge" is 15 bytes: "www.example.org" starts at 12 + 16.
  Wire cname;
  cname.u8(4).bytes("next").pointer(28);
  w.rr(12, 5, cname.b);
  w.rr(12, 16, Wire().u8(3).bytes("abc").u8(0).u8(2).bytes("de").b);
  w.rr(28, 1, {192, 0, 2, 7});
  w.rr(28, 28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  Wire soa;
  soa.name("ns1.example.org").pointer(28).u32(1).u32(2).u32(3).u32(4).u32(5);
  w.rr(32, 6, soa.b);  // owner "example.org"
  w.rr(32, 2, name_bytes("NS2.Example.ORG"));
  return w.b;
}

TEST(DnsReply, ReadsEverySectionThroughCompression) {
  const Bytes wire = full_reply();
  DnsReply r;
  std::string error;
  ASSERT_TRUE(qvacme::parse_dns_reply(wire.data(), wire.size(), r, error)) << error;
  EXPECT_EQ(r.id, 0x1234);
  EXPECT_TRUE(r.authoritative);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.rcode, qvacme::kRcodeNxDomain);
  ASSERT_EQ(r.answers.size(), 4u);
  ASSERT_EQ(r.authority.size(), 1u);
  ASSERT_EQ(r.additional.size(), 1u);
  const struct {
    const qvacme::DnsRecord& rec;
    const char* name;
    uint16_t type;
    const char* data;
  } want[] = {
      {r.answers[0], "_acme-challenge.www.example.org", 5, "next.www.example.org"},
      {r.answers[1], "_acme-challenge.www.example.org", 16, "abcde"},  // strings joined, empty one too
      {r.answers[2], "www.example.org", 1, "192.0.2.7"},
      {r.answers[3], "www.example.org", 28, "2001:db8::1"},
      {r.authority[0], "example.org", 6, "ns1.example.org"},
      {r.additional[0], "example.org", 2, "ns2.example.org"},
  };
  for (const auto& w : want) {
    EXPECT_EQ(w.rec.name, w.name);
    EXPECT_EQ(w.rec.type, w.type) << w.name;
    EXPECT_EQ(w.rec.data, w.data) << w.name;
    EXPECT_EQ(w.rec.ttl, 300u);
    EXPECT_EQ(w.rec.rclass, 1);
  }
}

TEST(DnsReply, RefusesEveryCutOfAReply) {
  const Bytes wire = full_reply();
  for (size_t len = 0; len < wire.size(); ++len) {
    DnsReply r;
    std::string error;
    EXPECT_FALSE(qvacme::parse_dns_reply(wire.data(), len, r, error)) << len;
    EXPECT_FALSE(error.empty()) << len;
  }
}

TEST(DnsReply, RefusesMalformedReplies) {
  std::string name_254;  // 4 labels of 62 bytes and one of 1: 255 bytes with the lengths and the zero
  for (int i = 0; i < 4; ++i) name_254 += std::string(62, 'a') + ".";
  name_254 += "b";
  std::string name_256 = name_254 + "c";
  const struct {
    const char* what;
    Bytes wire;
    bool ok;
  } cases[] = {
      {"query, not response", Wire().header(0x0100, 0, 0, 0, 0).b, false},
      {"forward pointer", Wire().header(0x8000, 1, 0, 0, 0).pointer(14).u16(1).u16(1).b, false},
      {"pointer to itself", Wire().header(0x8000, 1, 0, 0, 0).pointer(12).u16(1).u16(1).b, false},
      {"label type 01", Wire().header(0x8000, 1, 0, 0, 0).u8(0x40).u16(1).u16(1).b, false},
      {"255-byte name", Wire().header(0x8000, 1, 0, 0, 0).name(name_254).u16(1).u16(1).b, true},
      {"256-byte name", Wire().header(0x8000, 1, 0, 0, 0).name(name_256).u16(1).u16(1).b, false},
      {"TXT string past its record", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(16).u16(1).u32(0).u16(3).u8(3).bytes("ab").u16(0).b, false},
      {"empty TXT record", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(16).u16(1).u32(0).u16(0).b, false},
      {"A of 5 bytes", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(1).u16(1).u32(0).u16(5).u32(0).u8(0).b, false},
      {"CNAME with bytes after its name", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(5).u16(1).u32(0).u16(4).name("b").u8(0).b, false},
      {"CNAME name past its data", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(5).u16(1).u32(0).u16(2).name("bb").b, false},
      {"CAA of one byte", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(257).u16(1).u32(0).u16(1).u8(0).b, false},
      {"CAA with an empty tag", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(257).u16(1).u32(0).u16(2).u8(0).u8(0).b, false},
      {"CAA tag past its record", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(257).u16(1).u32(0).u16(4).u8(0).u8(5).bytes("is").b, false},
      {"CAA without a value", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(257).u16(1).u32(0).u16(7).u8(0).u8(5).bytes("issue").b, true},
      {"unknown type skipped", Wire().header(0x8000, 0, 1, 0, 0).name("a").u16(99).u16(1).u32(0).u16(2).u16(0).b, true},
  };
  for (const auto& c : cases) {
    DnsReply r;
    std::string error;
    EXPECT_EQ(qvacme::parse_dns_reply(c.wire.data(), c.wire.size(), r, error), c.ok) << c.what << ": " << error;
  }
}

TEST(DnsReply, OnlyInternetClassRecordsAreKept) {
  // A TXT record of another class at the record's name would otherwise
  // count as the challenge being visible.
  const struct {
    const char* what;
    unsigned type, rclass;
    Bytes data;
  } others[] = {
      {"TXT of class CH", 16, 3, Wire().u8(5).bytes("chaos").b},
      {"TXT of class HS", 16, 4, Wire().u8(5).bytes("hesio").b},
      {"TXT of class ANY", 16, 255, Wire().u8(3).bytes("any").b},
      {"CNAME of class CH", 5, 3, name_bytes("elsewhere.test")},
      {"CNAME of class CH whose data is no name", 5, 3, {0xff}},
      {"TXT of class CH that is empty", 16, 3, {}},
  };
  for (const auto& other : others) {
    Wire w;
    w.header(0x8400, 1, 2, 0, 1).name("_acme-challenge.a.test").u16(16).u16(1);
    w.pointer(12).u16(other.type).u16(other.rclass).u32(300).u16(static_cast<unsigned>(other.data.size()));
    w.b.insert(w.b.end(), other.data.begin(), other.data.end());
    w.rr(12, 16, Wire().u8(4).bytes("inet").b);
    // An EDNS option record: its class field is the payload size.
    w.u8(0).u16(41).u16(1232).u32(0).u16(0);
    DnsReply r;
    std::string error;
    ASSERT_TRUE(qvacme::parse_dns_reply(w.b.data(), w.b.size(), r, error)) << other.what << ": " << error;
    ASSERT_EQ(r.answers.size(), 1u) << other.what;
    EXPECT_EQ(r.answers[0].data, "inet") << other.what;
    EXPECT_EQ(r.answers[0].rclass, qvacme::kDnsClassIn) << other.what;
    EXPECT_TRUE(r.additional.empty()) << other.what;
  }
}

// CAA: flags, tag and value as written; the value may be empty and may
// hold any byte.
TEST(DnsReply, ReadsCaaRecords) {
  auto caa = [](unsigned flags, const std::string& tag, const std::string& value) {
    return Wire().u8(flags).u8(static_cast<unsigned>(tag.size())).bytes(tag).bytes(value).b;
  };
  Wire w;
  w.header(0x8180, 1, 3, 0, 0).name("example.org").u16(257).u16(1);
  w.rr(12, 257, caa(0, "issue", "ca.example; accounturi=https://ca.example/acct/1"));
  w.rr(12, 257, caa(128, "TBS", ""));
  w.rr(12, 257, caa(0, "issuewild", std::string(";\0x", 4)));
  DnsReply r;
  std::string error;
  ASSERT_TRUE(qvacme::parse_dns_reply(w.b.data(), w.b.size(), r, error)) << error;
  ASSERT_EQ(r.answers.size(), 3u);
  const struct {
    unsigned flags;
    const char* tag;
    std::string value;
  } want[] = {{0, "issue", "ca.example; accounturi=https://ca.example/acct/1"},
              {128, "TBS", ""},
              {0, "issuewild", std::string(";\0x", 4)}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.answers[i].type, qvacme::kDnsCaa);
    EXPECT_EQ(r.answers[i].caa_flags, want[i].flags) << i;
    EXPECT_EQ(r.answers[i].caa_tag, want[i].tag) << i;
    EXPECT_EQ(r.answers[i].data, want[i].value) << i;
  }
  // Every cut of it is refused too.
  for (size_t len = 0; len < w.b.size(); ++len) EXPECT_FALSE(qvacme::parse_dns_reply(w.b.data(), len, r, error)) << len;
}

TEST(DnsReply, NamesWithOddBytesStayDistinct) {
  // "a.b" as one label must not read like the two labels "a" and "b".
  const Bytes wire = Wire().header(0x8000, 0, 2, 0, 0)
                         .u8(3).bytes("a.b").u8(0).u16(99).u16(1).u32(0).u16(0)
                         .u8(3).bytes("A b").u8(0).u16(99).u16(1).u32(0).u16(0).b;
  DnsReply r;
  std::string error;
  ASSERT_TRUE(qvacme::parse_dns_reply(wire.data(), wire.size(), r, error)) << error;
  EXPECT_EQ(r.answers[0].name, "a\\046b");
  EXPECT_EQ(r.answers[1].name, "a\\032b");
}

TEST(DnsNames, WithinParentAndDisplay) {
  EXPECT_EQ(qvacme::normalize_dns_name("WWW.Example.ORG."), "www.example.org");
  EXPECT_EQ(qvacme::normalize_dns_name("."), "");
  const struct {
    const char* name;
    const char* zone;
    bool within;
  } cases[] = {
      {"a.example.org", "example.org", true}, {"example.org", "example.org", true},
      {"badexample.org", "example.org", false}, {"example.org", "a.example.org", false},
      {"org", "", true}, {"", "", true}, {"", "org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::dns_name_within(c.name, c.zone), c.within) << c.name << " in " << c.zone;
  EXPECT_EQ(qvacme::dns_parent("a.example.org"), "example.org");
  EXPECT_EQ(qvacme::dns_parent("org"), "");
  EXPECT_EQ(qvacme::dns_parent(""), "");
  EXPECT_EQ(qvacme::dns_display(""), ".");
  EXPECT_EQ(qvacme::dns_display("org"), "org");
}

}  // namespace
