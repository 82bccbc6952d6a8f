// SPDX-License-Identifier: Apache-2.0
// The remembered settings of a storage directory, DIR/qvacme.json: what a
// successful qvacme issue was told, so qvacme renew can do it again. Never
// the binding's MAC key, which only the account's creation needed.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/options.h"

namespace qvacme {

constexpr char kSettingsFile[] = "qvacme.json";
// What qvacme persist was told, in the same form: the account its records
// name is found from it before any issue has written qvacme.json. Only the
// account commands read it; renew and show look for qvacme.json alone.
constexpr char kPersistSettingsFile[] = "persist.json";

// The settings as the file holds them: one member per line. Paths of the
// hook and the CA file are made absolute, so a renewal from another working
// directory finds them; per-run choices (--quiet, --json) and the storage
// directory itself are left out.
std::string settings_json(const IssueOptions& options);

// Replaces dir/qvacme.json (or dir/file) whole, mode 0600. "" or the reason.
std::string write_settings(const std::string& dir, const IssueOptions& options, const char* file = kSettingsFile);

// The settings kept in dir, checked as the command line of qvacme issue is,
// with storage_dir set to dir and account_key to the shared account key
// when dir holds none of its own (account_key_for); nullopt with why ("<path>: ...") otherwise,
// also when qvacme.json is not a file to trust (read_trusted). The caller
// checks the directory itself first (untrusted_directory).
std::optional<IssueOptions> read_settings(const std::string& dir, std::string& why, const char* file = kSettingsFile);
// The same for the text of dir's qvacme.json (or file), already read.
std::optional<IssueOptions> settings_from_text(const std::string& text, const std::string& dir, std::string& why,
                                               const char* file = kSettingsFile);

// How deep below its root find_storage_dirs looks.
constexpr int kMaxSearchDepth = 32;

// Every directory at or below root, down to kMaxSearchDepth levels, that
// holds qvacme.json, sorted. Symbolic links are not followed. Directories
// that cannot be read are listed in unreadable, each with the reason; those
// below the last level searched, not opened, in too_deep.
std::vector<std::string> find_storage_dirs(const std::string& root,
                                           std::vector<std::pair<std::string, std::string>>& unreadable,
                                           std::vector<std::string>& too_deep);

// The warning about a directory find_storage_dirs did not look into:
// "DIR: not searched, more than 32 levels below ROOT".
std::string too_deep_text(const std::string& dir, const std::string& root);

}  // namespace qvacme
