// SPDX-License-Identifier: Apache-2.0
// The remembered store of a host: config_dir()/store, lines of NAME=VALUE
// (store=URL, store-credentials=FILE, fleet-key=FILE), read only when it and
// its directories belong to this user or root and no one else can write
// them. It names the credentials and the fleet key; it never holds them.
#pragma once

#include <optional>
#include <string>

#include "shared/options.h"

namespace qvacme {

// The options given, completed by the setting in the file at path when the
// command line names no store and the file is there: true. False with why
// for a file that is there but cannot be trusted or read, or says something
// else than the three names ("PATH: line 2: unknown name \"x\"").
bool with_remembered_store(const std::string& path, StoreOptions& options, std::string& why);

// The setting file's text, read from path, into read: true when it has a
// store=URL line and no name but the three. False with why otherwise.
bool read_store_setting(const std::string& text, const std::string& path, StoreOptions& read, std::string& why);

// The file's text for options (the lines of the names that are set).
std::string remembered_store_text(const StoreOptions& options);

}  // namespace qvacme
