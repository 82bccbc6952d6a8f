// SPDX-License-Identifier: Apache-2.0
// The tables that say what a command takes on its command line: each
// command keeps one beside its code (commands/*_options.cpp), read by the
// one parser here. Help, the manual pages' option lists and the shell
// completions are generated from the same tables, so they cannot drift
// from the parsing.
//
// To add an option: put an entry in the command's table (its text, what it
// completes to, and a setter that stores the value in the command's
// options or refuses it through p.error), in the place where its help
// should stand; a check that needs all options read goes in the command's
// parse function (p.given tells which were given). For an option that
// several commands take, describe it once in shared_option and give each
// command's entry its own setter.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "shared/options.h"

namespace qvacme {

// What a shell offers to complete an option's value.
enum class Value {
  kNone,       // a flag: no value
  kText,       // anything; nothing to offer
  kFile,       // a file name
  kDirectory,  // a directory name
  kStorage,    // a storage directory: those below the default root, or any directory
  kCommand,    // a program
  kProvider,   // a built-in DNS provider's name
  kServer,     // a known authority's name
  kWords,      // one of OptionText::words
};

// What help, the manual pages and completion show of one option.
struct OptionText {
  const char* name;           // "--storage"
  char letter;                // 'd' for -d, 0 when there is no short form
  const char* arg;            // "DIR"; nullptr for a flag
  const char* help;           // lines of at most 50 columns, '\n' between them
  Value value = Value::kNone;
  const char* words = nullptr;  // kWords: the values, separated by spaces
};

// The state of one parse: the command line being filled, the first bad
// value, the options seen, and the few values a command checks only once
// all options are read.
struct Parsing {
  CommandLine cl;
  std::string error;          // set by a setter that refuses its value
  std::set<std::string> given;  // the long names of the options given
  std::optional<std::string> server;  // issue --server, resolved with --staging
  bool staging = false;
  std::optional<std::string> format;  // show --format, checked against --json
  bool json = false;                  // show --json
  int days = 0;                       // renew --days
};

// One entry of a command's table: the text, and the setting it fills. A
// setter stores the value and, when it refuses it, sets p.error; a flag's
// setter is called with "".
struct Option {
  OptionText text;
  void (*set)(Parsing& p, const std::string& value);
  // When a command has several forms (issue, persist and dns-test; the
  // verbs of account), the bits of those that take this option; 0: all.
  // in(0) is true for every entry: the whole table, as the help of a
  // command with verbs lists it.
  unsigned forms = 0;
  // This command's own words for a shared option, instead of text.help.
  const char* help = nullptr;
  const char* help_text() const { return help ? help : text.help; }
  bool in(unsigned form) const { return forms == 0 || form == 0 || (forms & form) != 0; }
};

// A word after the command that chooses one of its forms (account show,
// acme-dns register).
struct Verb {
  const char* name;
  unsigned form;
};

// A command's table: its name, synopsis, the prose of its help around the
// option list, its options, and the function that reads its arguments.
struct CommandEntry {
  const char* name;   // "issue"
  const char* usage;  // the synopsis, lines after the first indented
  const char* about;  // what it does, before the option list
  const std::vector<Option>* options;
  unsigned form;        // the form whose options it lists; 0: all
  const char* notes;    // after the option list, or nullptr
  CommandLine (*parse)(const std::vector<std::string>& args);
  // The command whose options this one takes too (persist and dns-test:
  // issue); the help of all commands lists only those it adds, and names
  // the others it takes when it does not take them all.
  const char* borrows = nullptr;
  // The words that must follow the command, each with the form whose
  // options it takes; null when none.
  const std::vector<Verb>* verbs = nullptr;
};

// The options every command describes alike, whatever it fills: --storage,
// --all, --proxy, --json, -q, -v, -d and the authority's choice.
namespace shared_option {
extern const OptionText kStorage, kAll, kProxy, kJson, kQuiet, kVerbose, kDomain, kServer, kStaging, kDirectory,
    kCaFile, kPostHook, kStore, kStoreCredentials, kFleetKey, kNoStore;
}

// Reads "--name", "--name value", "--name=value" and the short forms ("-q",
// "-dNAME"/"-d NAME") of the options of table taken by form, up to "--",
// after which nothing is an option (and no command takes anything else).
// Returns the first usage error, or "" (p.error when a setter refused a
// value). -h and --help set help and stop.
std::string read_options(const std::vector<std::string>& args, const std::vector<Option>& table, unsigned form,
                         Parsing& p, bool& help);

CommandLine bad_usage(const std::string& message);
CommandLine help_requested(const char* command);

// The help of the options of table taken by form (and not by except, when
// it is not 0), two columns: the names and argument, then the lines of the
// option's help from column 30.
std::string options_help(const std::vector<Option>& table, unsigned form, unsigned except = 0);

// "--name ARG" or "-d, --domain NAME", as help and the manual pages show
// an option.
std::string option_synopsis(const OptionText& text);

// Setters shared by several tables: a whole number in [min, max] (the
// message says "at least MIN and at most MAX WHAT"), a text that may not
// be empty.
bool read_number(Parsing& p, const char* name, const std::string& value, int min, int max, const char* what,
                 int& out);
void set_text(Parsing& p, const char* name, const std::string& value, std::optional<std::string>& field);

// --storage DIR or --all ROOT, at most one of them; neither is the working
// directory. "" or the usage error.
std::string one_place(std::optional<std::string>& storage, const std::optional<std::string>& all);

// Why the store options cannot name a store (a URL that is not etcd:// or
// etcds://, the store's files without a store), or "".
std::string store_problem(const StoreOptions& store);

// Why text cannot go into the library's JSON as it is (needs_json_escape).
extern const char kLiteralOnly[];

// A name as a message shows it: quoted, long ones shortened.
std::string shown_name(const std::string& name);

// Why name cannot stand in a certificate as a DNS name, or "" when it can.
std::string name_problem(const std::string& name);

// A whole number of at least min and at most 86400 (a day of seconds).
bool parse_seconds(const std::string& text, int min, int& out);

// "a.b.c.d", "a.b.c.d:port", an IPv6 address alone, "[IPv6]" or
// "[IPv6]:port", as the library and the DNS client read them.
bool valid_resolver(const std::string& text);

// The reasons an authority takes, by their RFC 5280 names, with their
// codes; ends with a null name.
struct RevocationReason {
  const char* name;
  int code;
};
extern const RevocationReason kRevocationReasons[];

}  // namespace qvacme
