// SPDX-License-Identifier: Apache-2.0
// The credentials of one provider as operators keep them: lines of the
// --dns-credentials file, NAME_FILE=PATH lines naming a file that holds
// NAME's value (as lego and Docker secrets do), and under systemd the files
// of $CREDENTIALS_DIRECTORY (LoadCredential=) named after the credential.
// A name the provider does not read is refused, with the name meant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dns/providers/provider.h"

namespace qvacme {

// The credentials of info into out: file's lines (when file is given);
// NAME_FILE=PATH, for a NAME that info reads, as NAME with the text of the
// file at PATH (absolute, a secret file as read_secret_file judges it,
// white space around it dropped); then each name info reads that the file
// does not give, from $CREDENTIALS_DIRECTORY/NAME when that file is there.
// False with why, one line without any value: a file that is not to be
// trusted or not NAME=VALUE lines, NAME given twice (as NAME and
// NAME_FILE), or a name that info does not read (unknown_credential).
// sources, when given, gets one "NAME from PATH" for each value that did
// not come from the file's own line.
bool provider_credentials(const ProviderInfo& info, const std::optional<std::string>& file, Secrets& out,
                          std::string& why, std::vector<std::string>* sources = nullptr);

// "" when info reads name (one of its credentials, a name matching one that
// ends in '*' there, or DNS_CA_FILE, which every provider reads); else why
// not, with what was meant where that can be told: another client's name
// of the same setting ("rfc2136 does not read RFC2136_NAMESERVER (lego's
// name): did you mean RFC2136_SERVER?"), a setting that is an option of
// qvacme's, a near name, or the names info reads.
std::string unknown_credential(const ProviderInfo& info, const std::string& name);

// The directory systemd gives a service its credentials in
// ($CREDENTIALS_DIRECTORY), or "" outside such a service.
std::string credentials_directory();

}  // namespace qvacme
