// SPDX-License-Identifier: Apache-2.0
// The account store: one account key per authority and contact, shared by
// every certificate that uses them, so a fleet registers one account
// instead of one per storage directory. Its layout is
// STORE/<authority>/<contact>/account.key, STORE by default "accounts"
// beside the storage directory.
#pragma once

#include <optional>
#include <string>

namespace qvacme {

constexpr char kAccountStoreName[] = "accounts";
// The record-name locks of the runs under one storage root, beside the
// store (provider.h RecordNameLock).
constexpr char kRecordLockDir[] = "locks";

// One path component for the authority of directory_url: its host, then
// "_PORT" when the URL names a port; escaped as contact_component escapes,
// and a "_" of the host as %5F too, so that no two authorities meet (when
// escaped it is longer than 128 bytes, "sha256-" and the digest of the
// escaped form).
std::string authority_component(const std::string& directory_url);

// One path component for the account's contact: "default" without one,
// else the address with every byte other than letters, digits and
// "@._+-" written as %XX (a leading dot too, so "." and ".." never come
// out); an escaped address longer than 128 bytes becomes "sha256-" and the
// hex digest of the address. An address spelled "default" is "%64efault".
std::string contact_component(const std::optional<std::string>& email);

// The directory that holds storage_dir, absolute: the root that the
// certificates of one fleet share.
std::string storage_root(const std::string& storage_dir);

// The default store of a storage directory: "accounts" in its root.
std::string default_account_dir(const std::string& storage_dir);

// STORE/<authority>/<contact>/account.key.
std::string shared_account_key(const std::string& store, const std::string& directory_url,
                               const std::optional<std::string>& email);

// The account key a run for storage_dir uses: "" when storage_dir holds an
// account.key of its own (it keeps using it), else the shared key of the
// store (account_dir, or the default store when not given).
std::string account_key_for(const std::string& storage_dir, const std::optional<std::string>& account_dir,
                            const std::string& directory_url, const std::optional<std::string>& email);

// Why the directories of the shared key at key_path may not be trusted, or
// "": each that exists from store down must be owned by this user and
// closed to writing by group and others, the key itself a file to trust,
// and the way to each (or to the store's parent, when the store is still
// to be made) one that untrusted_path trusts, links included.
std::string account_store_problem(const std::string& store, const std::string& key_path);

}  // namespace qvacme
