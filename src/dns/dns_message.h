// DNS messages for TXT lookups (RFC 1035 wire format), without any socket:
// building the query and reading the reply's TXT texts.
#ifndef QUIVAREL_DNS_DNS_MESSAGE_H_
#define QUIVAREL_DNS_DNS_MESSAGE_H_

#include <cstddef>
#include <cstdint>

namespace quivarel {

constexpr std::size_t kDnsQueryBufferSize = 1024;  // a query is at most 1022 bytes
constexpr std::size_t kDnsReplyBufferSize = 4096;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr int kTxtTextMax = 255;  // longest text kept in one slot

// Writes the TXT question for name with the given identifier into buf.
// Returns the message length, or -1 when the name cannot be encoded (empty
// label, label over 63 bytes, name too long) or cap is too small.
int build_txt_query(const char *name, uint16_t id, uint8_t *buf, std::size_t cap);

// Reads the TXT records of a reply into 256-byte slots. Returns the number of
// slots filled (0..max_slots), or -1 for a reply of 11 bytes or less or one
// whose identifier is not id. A reply cut short gives the texts before the cut.
int parse_txt_reply(const uint8_t *reply, std::size_t len, uint16_t id, char *slots,
                    int max_slots);

}  // namespace quivarel

#endif  // QUIVAREL_DNS_DNS_MESSAGE_H_
