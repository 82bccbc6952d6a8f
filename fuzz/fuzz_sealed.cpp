// SPDX-License-Identifier: Apache-2.0
// Sealed values and fleet keys. Any text read as a sealed value (first byte
// 0 mod 3) is refused or opened, and one that opens carries this host's key
// id and opens for its own storage key only, under this key only. The
// input's bytes sealed (1) open to the same bytes, for their key only, and
// with one character of the line changed either open to the same bytes or
// not at all. A fleet key's text (2) is refused or gives a key and its id.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/sealed.h"
#include "utf8_check.h"

namespace {

using qvacme::FleetKey;

constexpr char kKey[] = "certs/www.example.org/privkey.key";
constexpr char kOtherKey[] = "certs/www.example.org/account.key";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const FleetKey& fleet() {
  static const FleetKey key = [] {
    std::string why;
    return *FleetKey::from_text("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", why);
  }();
  return key;
}

const FleetKey& other_fleet() {
  static const FleetKey key = [] {
    std::string why;
    return *FleetKey::from_text("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100", why);
  }();
  return key;
}

void check_refusal(const std::string& why) { check(!why.empty() && qvfuzz::one_line(why) && qvfuzz::valid_utf8(why)); }

void open_text(const std::string& text) {
  std::string why;
  const std::optional<std::string> plain = qvacme::unseal(fleet(), kKey, text, why);
  if (!plain) {
    check_refusal(why);
    return;
  }
  check(text.rfind("qvacme-sealed:1:" + fleet().id() + ":", 0) == 0);
  check(!qvacme::unseal(fleet(), kOtherKey, text, why));
  check(!qvacme::unseal(other_fleet(), kKey, text, why));
}

void seal_bytes(const std::string& plain, unsigned char where) {
  std::string why;
  const std::optional<std::string> sealed = qvacme::seal(fleet(), kKey, plain, why);
  check(sealed.has_value() && qvacme::is_sealed(*sealed));
  check(sealed->find('\n') == sealed->size() - 1);
  const std::optional<std::string> back = qvacme::unseal(fleet(), kKey, *sealed, why);
  check(back && *back == plain);
  check(!qvacme::unseal(fleet(), kOtherKey, *sealed, why));
  check(!qvacme::unseal(other_fleet(), kKey, *sealed, why));
  // One character of the line, head and key id included, changed.
  std::string altered = *sealed;
  const size_t at = where % (altered.size() - 1);
  altered[at] = altered[at] == 'A' ? 'B' : 'A';
  const std::optional<std::string> opened = qvacme::unseal(fleet(), kKey, altered, why);
  check(!opened || *opened == plain);
}

void key_text(const std::string& text) {
  std::string why;
  const std::optional<FleetKey> key = FleetKey::from_text(text, why);
  if (!key) {
    // A fixed text: never any of the key's text.
    check(why == "a fleet key is 32 bytes as 64 hex digits or 44 characters of base64");
    return;
  }
  check(key->id().size() == 16 && key->id().find_first_not_of("0123456789abcdef") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: open_text(body); break;
    case 1: seal_bytes(body, data[0]); break;
    default: key_text(body); break;
  }
  return 0;
}
