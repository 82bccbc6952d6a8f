// SPDX-License-Identifier: Apache-2.0
// qvacme's commands, each with the table of its options (its
// *_options.cpp beside its code), and the command line read through them.
#pragma once

#include <string>
#include <vector>

#include "shared/option_table.h"

namespace qvacme {

extern const CommandEntry kIssueCommand, kPersistCommand, kDnsTestCommand, kRenewCommand, kShowCommand,
    kCheckCommand, kRevokeCommand, kRetireCommand, kAccountCommand, kDnsProvidersCommand, kAcmeDnsCommand,
    kStoreCommand;

// Every command, in the order help lists them; ends with a null.
extern const CommandEntry* const kCommands[];

// What every command's help ends with: the conventions they share and the
// exit statuses.
extern const char kCommonHelp[];

}  // namespace qvacme
