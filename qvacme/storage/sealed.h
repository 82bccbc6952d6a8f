// SPDX-License-Identifier: Apache-2.0
// Secrets at rest in a shared store: private keys and account keys are
// sealed with AES-256-GCM under the fleet key, a 32-byte key that only the
// hosts hold, so a dump or a backup of the store reveals none of them.
//
// A sealed value is one line of text:
//   qvacme-sealed:1:KEYID:BASE64(nonce 12 bytes | ciphertext | tag 16 bytes)
// KEYID names the fleet key (the first 8 bytes of its SHA-256, in hex), so a
// host with another key refuses the value by name instead of failing
// to decrypt it. The associated data is the line's head and the storage key
// it was sealed for, so a value copied to another key does not open.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/store.h"

namespace qvacme {

class FleetKey {
 public:
  // The key in text: 64 hex digits or 44 characters of base64, white space
  // around them allowed. nullopt with why (never the text) otherwise.
  static std::optional<FleetKey> from_text(const std::string& text, std::string& why);
  // The key in the secret file at path (as read_secret_file judges it).
  static std::optional<FleetKey> read(const std::string& path, std::string& why);

  FleetKey(const FleetKey& other);
  FleetKey& operator=(const FleetKey& other);
  ~FleetKey();

  // "3f2a..." (16 hex digits).
  const std::string& id() const { return id_; }
  const unsigned char* bytes() const { return key_; }

 private:
  FleetKey() = default;
  unsigned char key_[32] = {};
  std::string id_;
};

// A new fleet key from Mbed TLS's CTR-DRBG over the system's entropy, as
// the text a key file holds (64 hex digits and a newline). nullopt with why.
std::optional<std::string> new_fleet_key_text(std::string& why);

// True when value looks sealed (starts "qvacme-sealed:").
bool is_sealed(const std::string& value);

// plain sealed for the storage key key, under a fresh random nonce.
std::optional<std::string> seal(const FleetKey& fleet, const std::string& key, const std::string& plain,
                                std::string& why);
// The plain text of sealed, stored at key. nullopt with why otherwise:
// "KEY: sealed under fleet key 1234abcd..., this host has 99ff...", "KEY:
// does not open with the fleet key (altered, or sealed for another key)",
// "KEY: not a sealed value".
std::optional<std::string> unseal(const FleetKey& fleet, const std::string& key, const std::string& sealed,
                                  std::string& why);

// Whether the value at key is a secret to seal: private keys and account
// keys (a last component ending in ".key").
bool is_secret_key(const std::string& key);

// A Store that seals the values of the keys secret() picks before inner
// stores them, and opens them again when they are read; a secret read that
// is not sealed, or does not open, is an error, never a value. Its traits
// say encrypts.
std::unique_ptr<Store> sealing_store(std::unique_ptr<Store> inner, const FleetKey& fleet,
                                     std::function<bool(const std::string&)> secret = is_secret_key);

}  // namespace qvacme
