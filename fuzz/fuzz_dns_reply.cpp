// SPDX-License-Identifier: Apache-2.0
// DNS messages without a socket: the input as a reply to read (with the
// identifier it carries, and with another), and as a name to query for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_message.h"
#include "dns/txt_query.h"

namespace {

using namespace quivarel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Slots in a block of exactly their size; every filled slot holds a NUL.
void read_reply(const uint8_t *reply, std::size_t len, uint16_t id, int max_slots) {
  std::size_t bytes = static_cast<std::size_t>(max_slots) * kTxtSlotSize;
  std::unique_ptr<char[]> slots(bytes ? new char[bytes] : nullptr);
  int n = parse_txt_reply(reply, len, id, slots.get(), max_slots);
  check(n >= -1 && n <= max_slots);
  for (int i = 0; i < n; i++)
    check(std::memchr(slots.get() + static_cast<std::size_t>(i) * kTxtSlotSize, '\0',
                      kTxtSlotSize) != nullptr);
}

// A well-formed reply made from the input: its bytes choose the records
// (TXT or not, owner name compressed or spelled out) and supply the strings.
// Reading it back must give the TXT texts, joined and cut at 255 bytes.
void reply_round_trip(const uint8_t *data, std::size_t size) {
  std::size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  std::vector<uint8_t> m = {0x4b, 0x1d, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0,
                            1, 'q', 4, 't', 'e', 's', 't', 0, 0, 16, 0, 1};
  std::vector<std::string> expected;
  int records = 0;
  while (pos < size && records < 12) {
    const uint8_t shape = next();
    const bool txt = (shape & 3) != 0;
    if (shape & 4) m.insert(m.end(), {0xC0, 0x0C});
    else m.insert(m.end(), {1, 'q', 4, 't', 'e', 's', 't', 0});
    std::vector<uint8_t> rdata;
    std::string text;
    for (int k = (shape >> 3) & 3; k >= 0 && pos < size; k--) {
      std::size_t n = next();
      if (n > size - pos) n = size - pos;
      rdata.push_back(static_cast<uint8_t>(n));
      rdata.insert(rdata.end(), data + pos, data + pos + n);
      text.append(reinterpret_cast<const char *>(data) + pos, n);
      pos += n;
    }
    const uint16_t type = txt ? kDnsTypeTxt : 5;
    m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 1,
                       0, static_cast<uint8_t>(rdata.size() >> 8),
                       static_cast<uint8_t>(rdata.size())});
    m.insert(m.end(), rdata.begin(), rdata.end());
    if (txt) expected.push_back(text.substr(0, kTxtTextMax));
    records++;
  }
  m[7] = static_cast<uint8_t>(records);

  std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size()]);
  std::memcpy(exact.get(), m.data(), m.size());
  std::vector<char> slots(8 * kTxtSlotSize);
  int n = parse_txt_reply(exact.get(), m.size(), 0x4b1d, slots.data(), 8);
  check(n == static_cast<int>(expected.size() < 8 ? expected.size() : 8));
  for (int i = 0; i < n; i++) {
    const char *slot = slots.data() + static_cast<std::size_t>(i) * kTxtSlotSize;
    // Texts may hold NUL bytes; the slot keeps them and ends after the text.
    check(std::memcmp(slot, expected[i].data(), expected[i].size()) == 0 &&
          slot[expected[i].size()] == '\0');
  }
  // Past the slots' count, every text still reaches a visitor.
  std::vector<std::string> all;
  int handed = read_txt_reply(exact.get(), m.size(), 0x4b1d, [&](std::string_view t) {
    check(t.data()[t.size()] == '\0');
    all.emplace_back(t);
    return true;
  });
  check(handed == static_cast<int>(expected.size()) && all == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (int max_slots : {0, 1, 8}) {
    read_reply(data, size, id, max_slots);
    read_reply(data, size, static_cast<uint16_t>(id ^ 0x0101), max_slots);
  }
  {
    char slot[kTxtSlotSize];
    if (size > 11) check(parse_txt_reply(data, size, static_cast<uint16_t>(id + 1), slot, 1) == -1);
  }

  // The input as a name: the query must fit its buffer and read back as a
  // reply without answers.
  std::unique_ptr<char[]> name(new char[size + 1]);
  if (size) std::memcpy(name.get(), data, size);
  name[size] = '\0';
  uint8_t query[kDnsQueryBufferSize];
  int n = build_txt_query(name.get(), id, query, sizeof query);
  check(n == -1 || (n >= 17 && n <= 1022));
  if (n > 0) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    std::memcpy(exact.get(), query, static_cast<std::size_t>(n));
    char slots[kTxtSlotSize * 8];
    check(parse_txt_reply(exact.get(), static_cast<std::size_t>(n), id, slots, 8) == 0);
    uint8_t tight[32];
    int m = build_txt_query(name.get(), id, tight, sizeof tight);
    check(m == (n <= 32 ? n : -1));
  }

  reply_round_trip(data, size);
  return 0;
}
