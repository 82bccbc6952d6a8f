// SPDX-License-Identifier: Apache-2.0
#include "dns/dns_message.h"

#include <cstring>

#include "dns/txt_query.h"

namespace quivarel {
namespace {

constexpr std::size_t kHeaderSize = 12;
// The closing zero byte of the question name may stand at offset 1017 at the
// latest, which keeps the whole query within 1022 bytes.
constexpr std::size_t kNameEndLimit = 1018;
constexpr std::size_t kMaxLabel = 63;
// Longer names can never be encoded; this bounds the scan of the input.
constexpr std::size_t kMaxNameScan = 2 * kDnsQueryBufferSize;

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void write16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v & 0xff);
}

// Joins the record's character-strings into text (room for 255 bytes and a
// NUL), cut at 255 bytes. A string reaching past the record data ends the
// text. Returns the text's length.
std::size_t join_strings(char *text, const uint8_t *data, std::size_t data_len) {
  std::size_t text_len = 0;
  std::size_t pos = 0;
  while (pos < data_len && text_len < static_cast<std::size_t>(kTxtTextMax)) {
    std::size_t n = data[pos];
    if (pos + 1 + n > data_len) break;
    std::size_t room = kTxtTextMax - text_len;
    std::size_t take = n < room ? n : room;
    std::memcpy(text + text_len, data + pos + 1, take);
    text_len += take;
    pos += 1 + n;
  }
  text[text_len] = '\0';
  return text_len;
}

}  // namespace

int build_txt_query(const char *name, uint16_t id, uint8_t *buf, std::size_t cap) {
  if (!name || !buf) return -1;
  std::size_t len = strnlen(name, kMaxNameScan);
  if (len == kMaxNameScan) return -1;
  // One final dot is ignored; the name "." alone stays an empty label.
  if (len > 1 && name[len - 1] == '.') --len;

  uint8_t msg[kDnsQueryBufferSize];
  write16(msg, id);
  write16(msg + 2, 0x0100);  // standard query, recursion desired
  write16(msg + 4, 1);       // one question
  write16(msg + 6, 0);
  write16(msg + 8, 0);
  write16(msg + 10, 0);

  std::size_t p = kHeaderSize;
  if (len > 0) {
    std::size_t start = 0;
    for (;;) {
      const void *dot = std::memchr(name + start, '.', len - start);
      std::size_t end = dot ? static_cast<std::size_t>(static_cast<const char *>(dot) - name) : len;
      std::size_t label = end - start;
      if (label == 0 || label > kMaxLabel) return -1;
      if (p + label + 2 > kNameEndLimit) return -1;
      msg[p] = static_cast<uint8_t>(label);
      std::memcpy(msg + p + 1, name + start, label);
      p += label + 1;
      if (end == len) break;
      start = end + 1;
    }
  }
  msg[p++] = 0;
  write16(msg + p, kDnsTypeTxt);
  write16(msg + p + 2, 1);  // class IN
  p += 4;

  if (p > cap) return -1;
  std::memcpy(buf, msg, p);
  return static_cast<int>(p);
}

TxtVisitor TxtSlots::visitor() {
  return [this](std::string_view text) {
    if (filled_ >= max_) return false;
    char *slot = slots_ + static_cast<std::size_t>(filled_) * kTxtSlotSize;
    std::memcpy(slot, text.data(), text.size());
    slot[text.size()] = '\0';
    return ++filled_ < max_;
  };
}

int parse_txt_reply(const uint8_t *reply, std::size_t len, uint16_t id, char *slots,
                    int max_slots) {
  TxtSlots out(slots, max_slots);
  return out.result(read_txt_reply(reply, len, id, out.visitor()));
}

int read_txt_reply(const uint8_t *reply, std::size_t len, uint16_t id, const TxtVisitor &visit) {
  if (!reply || len <= 11) return -1;
  if (read16(reply) != id) return -1;
  std::size_t qdcount = read16(reply + 4);
  std::size_t ancount = read16(reply + 6);

  // Questions: walk each name; a pointer ends it with its two bytes, and
  // type and class follow. A name cut by the end of the reply still counts.
  // Past the end nothing is left to read, whatever the count still says: a
  // 12-byte reply claiming 65535 questions must not cost 65535 turns.
  std::size_t off = kHeaderSize;
  for (std::size_t q = 0; q < qdcount && off < len; ++q) {
    bool ended = false;
    while (off < len) {
      uint8_t b = reply[off];
      if (b == 0) {
        off += 5;
        ended = true;
        break;
      }
      if ((b & 0xC0) == 0xC0) {
        off += 6;
        ended = true;
        break;
      }
      off += b + 1u;
    }
    if (!ended) off += 5;
  }

  int handed = 0;
  bool more = true;
  char text[kTxtTextMax + 1];
  for (std::size_t i = 0; i < ancount && more;) {
    // Owner name, read only below the end of the reply.
    while (off < len) {
      uint8_t b = reply[off];
      if ((b & 0xC0) == 0xC0) {
        off += 2;
        break;
      }
      if (b == 0) {
        off += 1;
        break;
      }
      off += b + 1u;
    }
    if (off + 10 > len) break;
    uint16_t type = read16(reply + off);
    std::size_t rdlen = read16(reply + off + 8);
    std::size_t data = off + 10;
    if (data + rdlen > len) break;
    if (type == kDnsTypeTxt) {
      more = visit(std::string_view(text, join_strings(text, reply + data, rdlen)));
      ++handed;
    }
    off = data + rdlen;
    ++i;
  }
  return handed;
}

}  // namespace quivarel
