// SPDX-License-Identifier: Apache-2.0
// DNS messages for TXT lookups (RFC 1035 wire format), without any socket:
// building the query and reading the reply's TXT texts.
#ifndef QUIVAREL_DNS_DNS_MESSAGE_H_
#define QUIVAREL_DNS_DNS_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quivarel {

constexpr std::size_t kDnsQueryBufferSize = 1024;  // a query is at most 1022 bytes
constexpr std::size_t kDnsReplyBufferSize = 4096;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr int kTxtTextMax = 255;  // longest text kept in one slot

// Writes the TXT question for name with the given identifier into buf.
// Returns the message length, or -1 when the name cannot be encoded (empty
// label, label over 63 bytes, name too long) or cap is too small.
int build_txt_query(const char *name, uint16_t id, uint8_t *buf, std::size_t cap);

// Receives each TXT record's text in answer order: its character-strings
// joined and cut at 255 bytes. The text may hold NUL bytes and is followed by
// one, so text.data() reads as a C string. Returning false ends the walk.
using TxtVisitor = std::function<bool(std::string_view text)>;

// Hands every TXT text of a reply to visit. Returns the number handed over,
// or -1 for a reply of 11 bytes or less or one whose identifier is not id
// (then visit is never called). A reply cut short gives the texts before the
// cut.
int read_txt_reply(const uint8_t *reply, std::size_t len, uint16_t id, const TxtVisitor &visit);

// Stores the texts handed to visitor() into 256-byte slots, up to max_slots;
// the walk stops once they are full. Slots past count() are left untouched.
class TxtSlots {
 public:
  TxtSlots(char *slots, int max_slots) : slots_(slots), max_(slots ? max_slots : 0) {}
  TxtVisitor visitor();
  int count() const { return filled_; }
  // A lookup's result in slot terms: -1 stays -1, otherwise count().
  int result(int walked) const { return walked < 0 ? -1 : filled_; }

 private:
  char *slots_;
  int max_;
  int filled_ = 0;
};

// Reads the TXT records of a reply into 256-byte slots: the number of slots
// filled (0..max_slots), or -1 as for read_txt_reply.
int parse_txt_reply(const uint8_t *reply, std::size_t len, uint16_t id, char *slots,
                    int max_slots);

}  // namespace quivarel

#endif  // QUIVAREL_DNS_DNS_MESSAGE_H_
