// SPDX-License-Identifier: Apache-2.0
#include "storage/sealed.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "mbedtls_owner.h"
#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {
namespace {

using quivarel::MbedtlsOwner;
using Entropy = MbedtlsOwner<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using Drbg = MbedtlsOwner<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
using Gcm = MbedtlsOwner<mbedtls_gcm_context, mbedtls_gcm_init, mbedtls_gcm_free>;

// seal writes this head, is_sealed looks for it and associated_data puts it under the tag.
// Changing one character of it makes values already stored unrecognisable, and one rewritten to a
// new head would still fail its tag.
constexpr char kHead[] = "qvacme-sealed:1:";
// GCM takes a nonce of 12 bytes directly as the start of its counter, without hashing it first.
// seal and unseal both find the parts of a box from this size and kTagBytes, so changing either
// moves the boundaries in values already stored.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// The high half of a byte comes first, so 0x3f gives "3f". Key ids are made here and unseal
// compares them as text, so the lower-case digits are part of the stored format.
std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Takes both cases, since a key file may be written by hand. Other characters give -1, which
// from_text must test before it combines two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Mbed TLS errors are negative, so rc is negated to print in the library's usual notation: -18
// becomes "-0x0012".
std::string mbedtls_failure(const char* call, int rc) {
  char code[16];
  snprintf(code, sizeof code, "-0x%04x", static_cast<unsigned>(-rc));
  return std::string(call) + " failed: " + code;
}

// Seeds a new generator from the system's entropy on each call, so no generator state is shared
// between calls or threads. why is set on failure alone, and out must not be used then.
bool random_bytes(unsigned char* out, size_t n, std::string& why) {
  // The generator keeps a pointer to the entropy context. Declared first, the context is destroyed
  // last and outlives it.
  Entropy entropy;
  Drbg drbg;
  static const char kPersonal[] = "qvacme sealed";
  int rc = mbedtls_ctr_drbg_seed(drbg.get(), mbedtls_entropy_func, entropy.get(),
                                 reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal - 1);
  if (rc == 0) rc = mbedtls_ctr_drbg_random(drbg.get(), out, n);
  if (rc != 0) why = mbedtls_failure("mbedtls_ctr_drbg", rc);
  return rc == 0;
}

// What the tag covers beside the ciphertext: the head with the key id, and
// the storage key.
std::string associated_data(const std::string& id, const std::string& key) {
  // seal and unseal must build these bytes exactly alike, or the tag does not match. The id has 16
  // digits, so the colon after it falls at a fixed place and a storage key that holds colons
  // itself stays unambiguous.
  return kHead + id + ":" + key;
}

}  // namespace

// The length of the trimmed text picks the encoding: 64 characters are read as hex, 44 as base64,
// and other lengths fail. Every failure gives the same message, which quotes nothing of the text,
// as that may be most of a real key.
std::optional<FleetKey> FleetKey::from_text(const std::string& text, std::string& why) {
  const size_t from = text.find_first_not_of(" \t\r\n");
  const size_t to = text.find_last_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep and becomes an empty view,
  // which fits neither length.
  const std::string_view t = from == std::string::npos ? std::string_view() : std::string_view(text).substr(from, to + 1 - from);
  FleetKey k;
  bool ok = false;
  if (t.size() == 64) {
    ok = true;
    for (size_t i = 0; ok && i < 32; ++i) {
      // Two digits make a byte: "3f" gives 3 * 16 + 15 = 63. The first bad digit ends the loop
      // through ok.
      const int hi = hex_digit(t[2 * i]), lo = hex_digit(t[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      k.key_[i] = static_cast<unsigned char>(ok ? hi * 16 + lo : 0);
    }
  } else if (t.size() == 44) {
    std::string bytes;
    // The decoded size needs its own test: 44 characters of base64 hold 33, 32 or 31 bytes,
    // depending on whether they end in no, one or two padding signs.
    ok = from_base64(t, bytes) && bytes.size() == 32;
    if (ok) std::memcpy(k.key_, bytes.data(), 32);
    wipe_text(bytes);
  }
  if (!ok) {
    why = "a fleet key is 32 bytes as 64 hex digits or 44 characters of base64";
    return std::nullopt;
  }
  // The id depends on the key's bytes and not on their spelling, so hosts given the same key as
  // hex and as base64 agree on it.
  unsigned char digest[32];
  mbedtls_sha256(k.key_, sizeof k.key_, digest, 0);
  k.id_ = hex(digest, 8);
  return k;
}

// The file's text is wiped once it is parsed, before the result is looked at, so a malformed key
// does not stay in memory either.
std::optional<FleetKey> FleetKey::read(const std::string& path, std::string& why) {
  std::optional<std::string> text = read_secret_file(path, why, 4096);
  if (!text) return std::nullopt;
  std::optional<FleetKey> key = from_text(*text, why);
  wipe_text(*text);
  if (!key) why = path + ": " + why;
  return key;
}

// Declaring the copy operations and the destructor leaves the class without moves. Returning a key
// therefore copies it, and the destructor of the source wipes the bytes left behind.
FleetKey::FleetKey(const FleetKey& other) : id_(other.id_) { std::memcpy(key_, other.key_, sizeof key_); }

FleetKey& FleetKey::operator=(const FleetKey& other) {
  std::memcpy(key_, other.key_, sizeof key_);
  id_ = other.id_;
  return *this;
}

// explicit_bzero is used because the compiler may drop a plain memset of memory that is about to
// go away.
FleetKey::~FleetKey() { explicit_bzero(key_, sizeof key_); }

std::optional<std::string> new_fleet_key_text(std::string& why) {
  unsigned char key[32];
  if (!random_bytes(key, sizeof key, why)) return std::nullopt;
  std::string text = hex(key, sizeof key) + "\n";
  explicit_bzero(key, sizeof key);
  return text;
}

// rfind with position 0 tests the very start and does not search further. The format number
// belongs to the head, so a value starting "qvacme-sealed:2:" does not count as sealed here.
bool is_sealed(const std::string& value) { return value.rfind(kHead, 0) == 0; }

// Only the part after the last slash counts, or the whole key when there is none: "a/private.key"
// is a secret, "a.key/notes" is not. A last part that is just ".key" is not one either, as
// something must stand before the ending.
bool is_secret_key(const std::string& key) {
  const std::string last = key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
  return last.size() > 4 && last.compare(last.size() - 4, 4, ".key") == 0;
}

std::optional<std::string> seal(const FleetKey& fleet, const std::string& key, const std::string& plain,
                                std::string& why) {
  // One buffer holds nonce, ciphertext and tag in their stored order, and GCM writes straight into
  // it. GCM does not pad, so 100 bytes of plain text make a box of 12 + 100 + 16 = 128 bytes, and
  // empty text makes one of 28.
  std::string box(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(&box[0]);
  // A nonce never repeats under one key only if each is drawn afresh: 96
  // random bits make a repeat negligible for far more values than a fleet
  // stores.
  if (!random_bytes(bytes, kNonceBytes, why)) return std::nullopt;
  const std::string aad = associated_data(fleet.id(), key);
  Gcm gcm;
  int rc = mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, fleet.bytes(), 256);
  if (rc == 0)
    rc = mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plain.size(), bytes, kNonceBytes,
                                   reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                   reinterpret_cast<const unsigned char*>(plain.data()), bytes + kNonceBytes,
                                   kTagBytes, bytes + kNonceBytes + plain.size());
  if (rc != 0) {
    why = key + ": sealing: " + mbedtls_failure("mbedtls_gcm", rc);
    return std::nullopt;
  }
  return kHead + fleet.id() + ":" + base64(box) + "\n";
}

// The checks run from the outside in: head, key id, base64 and length, then the tag. Each has its
// own message, so a host with the wrong fleet key is told so before decryption is tried.
std::optional<std::string> unseal(const FleetKey& fleet, const std::string& key, const std::string& sealed,
                                  std::string& why) {
  const std::string shown = printable(key) + ": ";
  if (!is_sealed(sealed)) {
    why = shown + "not a sealed value";
    return std::nullopt;
  }
  const size_t id_from = sizeof kHead - 1;
  const size_t colon = sealed.find(':', id_from);
  // The head is 16 characters long, so in a well-formed value the id fills positions 16 to 31 and
  // the colon stands at 32. Without a colon the rest of the line is taken, and the next test
  // refuses it.
  const std::string id = sealed.substr(id_from, colon == std::string::npos ? std::string::npos : colon - id_from);
  if (colon == std::string::npos || id.size() != 16) {
    why = shown + "a sealed value without a key id";
    return std::nullopt;
  }
  if (id != fleet.id()) {
    why = shown + "sealed under fleet key " + printable(id) + ", this host has fleet key " + fleet.id();
    return std::nullopt;
  }
  // seal ends the line with a newline, which must go before the base64 is decoded.
  std::string body = sealed.substr(colon + 1);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  std::string box;
  // A box of exactly 28 bytes passes, being sealed empty text. Anything shorter would make the
  // subtraction below wrap round.
  if (!from_base64(body, box) || box.size() < kNonceBytes + kTagBytes) {
    why = shown + "a sealed value that is cut or not base64";
    return std::nullopt;
  }
  const size_t n = box.size() - kNonceBytes - kTagBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(box.data());
  std::string plain(n, '\0');
  const std::string aad = associated_data(id, key);
  Gcm gcm;
  int rc = mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, fleet.bytes(), 256);
  if (rc == 0)
    rc = mbedtls_gcm_auth_decrypt(gcm.get(), n, bytes, kNonceBytes,
                                  reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                  bytes + kNonceBytes + n, kTagBytes, bytes + kNonceBytes,
                                  reinterpret_cast<unsigned char*>(&plain[0]));
  // A tag that does not match is told apart from other library errors, because it speaks of the
  // value or its storage key and not of a failed call.
  if (rc == MBEDTLS_ERR_GCM_AUTH_FAILED) {
    wipe_text(plain);
    why = shown + "does not open with fleet key " + fleet.id() + " (altered, or sealed for another key)";
    return std::nullopt;
  }
  if (rc != 0) {
    wipe_text(plain);
    why = shown + "opening: " + mbedtls_failure("mbedtls_gcm", rc);
    return std::nullopt;
  }
  return plain;
}

namespace {

// Wraps another Store and changes values on their way through: write seals them, get and list open
// them. Locks, guards and expectations go to the inner store as they are.
class SealingStore : public Store {
 public:
  SealingStore(std::unique_ptr<Store> inner, const FleetKey& fleet, std::function<bool(const std::string&)> secret)
      : inner_(std::move(inner)), fleet_(fleet), secret_(std::move(secret)) {}

  StoreTraits traits() const override {
    StoreTraits t = inner_->traits();
    t.encrypts = true;
    return t;
  }
  std::string where() const override { return inner_->where(); }

  bool get(const std::string& key, std::optional<StoredValue>& value, std::string& why) override {
    // A key that is absent stays a success with an empty value, and there is nothing to open.
    return inner_->get(key, value, why) && (!value || open(key, value->value, why));
  }

  bool list(const std::string& prefix, bool with_values, std::vector<StoreEntry>& entries,
            std::string& why) override {
    if (!inner_->list(prefix, with_values, entries, why)) return false;
    // A listing without values needs no opening. With values, one secret that does not open fails
    // the whole listing, and entries may then be partly opened.
    if (with_values)
      for (StoreEntry& e : entries)
        if (!open(e.key, e.stored.value, why)) return false;
    return true;
  }

  WriteResult write(const std::vector<StoreChange>& changes, const std::vector<StoreExpect>& expect,
                    const StoreGuard* guard, std::string& why) override {
    // The caller's changes are const, so sealing works on a copy. All values are sealed before the
    // inner store is called, so a failure here leaves the store untouched.
    std::vector<StoreChange> sealed = changes;
    for (StoreChange& c : sealed) {
      if (c.kind != StoreChange::Kind::kPut || !secret_(c.key)) continue;
      std::optional<std::string> box = seal(fleet_, c.key, c.value, why);
      // Wipes the copy's plain text before the sealed text replaces it, and on the failure path
      // too.
      wipe_text(c.value);
      if (!box) return WriteResult::kFailed;
      c.value = std::move(*box);
    }
    return inner_->write(sealed, expect, guard, why);
  }

  LockResult try_lock(const std::string& name, int ttl_seconds, HeldLock& lock, std::string& why) override {
    return inner_->try_lock(name, ttl_seconds, lock, why);
  }
  LockResult lock(const std::string& name, int ttl_seconds, int wait_seconds, HeldLock& lock,
                  std::string& why) override {
    return inner_->lock(name, ttl_seconds, wait_seconds, lock, why);
  }
  bool unlock(HeldLock& lock, std::string& why) override { return inner_->unlock(lock, why); }
  bool keep_alive(const HeldLock& lock, bool& lost, std::string& why) override {
    return inner_->keep_alive(lock, lost, why);
  }

 private:
  // value opened in place when key is a secret; a secret stored in the
  // clear is refused, so a value someone put there by hand is never used.
  bool open(const std::string& key, std::string& value, std::string& why) {
    // Reading and writing must pick the same keys. If secret_ later picks more, their values
    // stored in the clear are refused; if it picks fewer, the sealed text itself is returned as
    // the value.
    if (!secret_(key)) return true;
    std::optional<std::string> plain = unseal(fleet_, key, value, why);
    if (!plain) return false;
    value = std::move(*plain);
    return true;
  }

  std::unique_ptr<Store> inner_;
  // A copy of its own, so the store does not depend on the caller's key staying alive.
  FleetKey fleet_;
  std::function<bool(const std::string&)> secret_;
};

}  // namespace

// inner must not be null, as the calls are passed on to it without a test.
std::unique_ptr<Store> sealing_store(std::unique_ptr<Store> inner, const FleetKey& fleet,
                                     std::function<bool(const std::string&)> secret) {
  return std::make_unique<SealingStore>(std::move(inner), fleet, std::move(secret));
}

}  // namespace qvacme
