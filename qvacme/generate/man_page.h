// SPDX-License-Identifier: Apache-2.0
// A manual page from its source and a command's table: the synopsis from
// the command's usage, the option list from its table, each option
// described by the paragraphs the source gives it (`.\" option --name`
// up to the next such line) or by its help.
#pragma once

#include <string>

#include "commands/command_table.h"

namespace qvacme {

// The page of command (null: the overview, whose command list comes from
// the table of commands) made from source into out. False with why when
// the source describes an option the command does not take.
bool man_page(const std::string& source, const CommandEntry* command, std::string& out, std::string& why);

}  // namespace qvacme
