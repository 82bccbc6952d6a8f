// SPDX-License-Identifier: Apache-2.0
#include "commands/command_table.h"

namespace qvacme {

const CommandEntry* const kCommands[] = {
    &kIssueCommand,  &kRenewCommand,   &kShowCommand,    &kCheckCommand,        &kPersistCommand, &kRevokeCommand,
    &kRetireCommand, &kAccountCommand, &kDnsProvidersCommand, &kDnsTestCommand, &kAcmeDnsCommand, &kStoreCommand,
    nullptr};

const char kCommonHelp[] =
    "Every command takes -h/--help (its own help), and -- ends the options.\n"
    "qvacme -V/--version names the versions of qvacme, the library, Mbed TLS and\n"
    "c-ares. When stderr is the journal, each line carries its priority.\n"
    "\n"
    "Exit status: 0 issued, renewed, not due or skipped for the lock; 1 failed,\n"
    "held back after failures, or not stored (the reason on stderr); 2 bad\n"
    "usage; 128+N stopped by signal N.\n";

namespace {

const CommandEntry* find_command(const std::string& name) {
  for (const CommandEntry* const* c = kCommands; *c; ++c)
    if (name == (*c)->name) return *c;
  return nullptr;
}

// text in lines of at most 76 columns, broken at spaces.
std::string wrapped(const std::string& text) {
  std::string out, line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > 76) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out + line + "\n";
}

// One command's prose and options. In the help of all commands, one that
// takes another's options lists only those it adds, naming the rest.
std::string command_help(const CommandEntry& c, bool among_all) {
  std::string text = c.about;
  const CommandEntry* lender = c.borrows ? find_command(c.borrows) : nullptr;
  std::string options = options_help(*c.options, c.form, among_all && lender ? lender->form : 0);
  if (lender && among_all) {
    std::string names;
    bool all = true;
    for (const Option& o : *c.options) {
      if (!o.in(lender->form)) continue;
      if (o.in(c.form)) names += (names.empty() ? "" : ", ") + std::string(o.text.name);
      all = all && o.in(c.form);
    }
    // One that takes them all says so in its own words.
    if (!all) text += wrapped("It takes these options of " + std::string(lender->name) + ": " + names + ".");
  }
  if (!options.empty()) text += "\n" + options;
  if (c.notes) text += "\n" + std::string(c.notes);
  return text;
}

}  // namespace

std::string usage_text(const std::string& command) {
  const CommandEntry* only = find_command(command);
  std::string text;
  for (const CommandEntry* const* c = kCommands; *c; ++c)
    if (!only || only == *c) text += (text.empty() ? "usage: " : "       ") + std::string((*c)->usage);
  if (!only) text += "       qvacme --help | --version\n";
  for (const CommandEntry* const* c = kCommands; *c; ++c)
    if (!only || only == *c) text += "\n" + command_help(**c, !only);
  return text + "\n" + kCommonHelp;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return bad_usage("no command given");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") {
    // "help COMMAND" is that command's help.
    if (command == "help" && args.size() > 1) return parse_command_line({args[1], "--help"});
    return help_requested(nullptr);
  }
  if (command == "-V" || command == "--version" || command == "version") {
    CommandLine cl;
    cl.kind = CommandLine::Kind::kVersion;
    return cl;
  }
  if (const CommandEntry* c = find_command(command))
    return c->parse(std::vector<std::string>(args.begin() + 1, args.end()));
  return bad_usage("unknown command \"" + command + "\"");
}

}  // namespace qvacme
