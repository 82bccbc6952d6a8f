// SPDX-License-Identifier: Apache-2.0
#include "shared/option_table.h"

#include <optional>

namespace qvacme {

namespace shared_option {
// Matches a command's arguments against its table of Option entries and lays out help from those
// same entries. read_options looks up each argument among the options the given form takes, notes
// its long name in p.given and hands the value to the entry's setter, which fills the Parsing or
// refuses through p.error. The texts defined first are shared by several tables, each entry adding
// its own setter. store_problem and one_place judge several fields at once, so they mean something
// only after read_options has gone through all the arguments.
const OptionText kStorage{"--storage", 0, "DIR",
                          "the storage directory of one certificate\n"
                          "(default: the working directory)",
                          Value::kStorage};
const OptionText kAll{"--all", 0, "ROOT", "every storage directory below ROOT", Value::kDirectory};
const OptionText kProxy{"--proxy", 0, "URL", "HTTP proxy for this run, as for issue", Value::kText};
// A null argument text is what makes an option a flag: read_options then refuses a value and calls
// the setter with "".
const OptionText kJson{"--json", 0, nullptr, "the outcome as JSON on stdout"};
const OptionText kQuiet{"--quiet", 'q', nullptr, "no progress on stderr"};
const OptionText kVerbose{"--verbose", 'v', nullptr, "one line on stderr per HTTPS request"};
// The 16, 63 and 253 in this text repeat kMaxNames, kMaxLabelLength and kMaxNameLength of
// options.cpp, which do the refusing; change them together.
const OptionText kDomain{"--domain", 'd', "NAME",
                         "a name for the certificate, \"*.\" for a wildcard;\n"
                         "repeat for more names, at most 16 (required);\n"
                         "letters, digits and inner hyphens, labels of at\n"
                         "most 63, names of at most 253 characters",
                         Value::kText};
const OptionText kServer{"--server", 0, "NAME|URL",
                         "the authority: its directory URL, or one of\n"
                         "letsencrypt, letsencrypt-staging, zerossl, google,\n"
                         "google-staging, buypass, buypass-staging, sslcom\n"
                         "(ECDSA chain), sslcom-rsa",
                         Value::kServer};
const OptionText kStaging{"--staging", 0, nullptr,
                          "the staging directory of that authority (test\n"
                          "certificates, not trusted by browsers)"};
const OptionText kDirectory{"--directory", 0, "URL",
                            "the authority's directory URL (--server or this\n"
                            "one is required)",
                            Value::kText};
const OptionText kCaFile{"--ca-file", 0, "F",
                         "PEM file of the roots that the authority's HTTPS\n"
                         "certificate must chain to (default: the system's,\n"
                         "/etc/ssl/certs/ca-certificates.crt, else the\n"
                         "library's built-in roots)",
                         Value::kFile};
const OptionText kPostHook{"--post-hook", 0, "CMD",
                           "shell command run by /bin/sh -c once at the end of\n"
                           "a qvacme renew that renewed this certificate or\n"
                           "others, with QVACME_RENEWED set; remembered",
                           Value::kCommand};
const OptionText kStore{"--store", 0, "URL",
                        "etcd://HOST:PORT[,HOST:PORT...]/PREFIX (etcds://\n"
                        "for TLS): the store a fleet of hosts shares\n"
                        "(default: the remembered setting, see qvacme store)",
                        Value::kText};
const OptionText kStoreCredentials{"--store-credentials", 0, "FILE",
                                   "the store's user, password and TLS files; the\n"
                                   "path only is read here, never remembered",
                                   Value::kFile};
const OptionText kFleetKey{"--fleet-key", 0, "FILE", "the key that seals the private keys in the store",
                           Value::kFile};
const OptionText kNoStore{"--no-store", 0, nullptr, "ignore the remembered store setting"};
}  // namespace shared_option

namespace {

// The entry of table that form takes under the long name, or null.
const Option* find_long(const std::vector<Option>& table, unsigned form, const std::string& name) {
  // The first match wins, so when two forms fill the same name differently, their entries are told
  // apart by in(form) alone; with form 0 the earlier entry is found.
  for (const Option& o : table)
    if (o.in(form) && name == o.text.name) return &o;
  return nullptr;
}

// The entry of table that form takes under the one-letter name, or null.
const Option* find_letter(const std::vector<Option>& table, unsigned form, char letter) {
  for (const Option& o : table)
    if (o.in(form) && o.text.letter == letter) return &o;
  return nullptr;
}

}  // namespace

std::string option_synopsis(const OptionText& text) {
  std::string s = text.letter ? std::string("-") + text.letter + ", " : "";
  s += text.name;
  if (text.arg) s += std::string(" ") + text.arg;
  return s;
}

std::string read_options(const std::vector<std::string>& args, const std::vector<Option>& table, unsigned form,
                         Parsing& p, bool& help) {
  // A setter's refusal ends the loop before the next argument, so p.error still holds the first
  // bad value when it is returned at the end.
  for (size_t i = 0; i < args.size() && p.error.empty(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Tested before the "--" prefix below, which would otherwise look it up as a long name. A
    // final "--" is accepted; anything after it is an error.
    if (name == "--") {
      if (i + 1 < args.size()) return "unexpected argument \"" + args[i + 1] + "\"";
      break;
    }
    const Option* option = nullptr;
    if (name.rfind("--", 0) == 0) {
      // Only the first '=' splits: "--name=a=b" gives the value "a=b". "--name=" gives an empty
      // value that still counts as given, so the next argument is not consumed and the setter
      // decides about "".
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      // --help skips the lookup and leaves option null, which is how it is recognised further
      // down.
      if (name != "--help" && !(option = find_long(table, form, name))) return "unknown option " + name;
    } else if (name.size() >= 2 && name[0] == '-') {
      // -h is every command's; -hX is nothing.
      if (name[1] == 'h') {
        if (name.size() > 2) return "unknown option " + name;
        help = true;
        return "";
      }
      option = find_letter(table, form, name[1]);
      // Letters after a flag are refused, so "-qv" is not read as "-q -v"; after an option with an
      // argument they are its value, as in "-dNAME".
      if (!option || (name.size() > 2 && !option->text.arg)) return "unknown option " + name;
      if (name.size() > 2) value = name.substr(2);
      // From here on the long name stands for both spellings, in messages and in p.given.
      name = option->text.name;
    } else {
      return "unexpected argument \"" + name + "\"";
    }
    if (!option) {  // --help
      // Even "--help=" lands here, since the value is set though empty.
      if (value) return "--help takes no value";
      help = true;
      return "";
    }
    if (!option->text.arg) {
      if (value) return name + " takes no value";
    } else if (!value) {
      if (i + 1 >= args.size()) return name + " wants a value";
      // The next argument is taken whatever it looks like: in "--domain --quiet" the name is
      // "--quiet", and no flag is set.
      value = args[++i];
    }
    p.given.insert(name);
    // A repeated option calls its setter again, which is how -d can collect several names, while
    // p.given keeps one entry.
    option->set(p, value.value_or(""));
  }
  return p.error;
}

CommandLine bad_usage(const std::string& message) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kBadUsage;
  cl.error = message;
  return cl;
}

// Only the pointer is kept, so command must outlive the returned CommandLine; a string literal
// does.
CommandLine help_requested(const char* command) {
  CommandLine cl;
  cl.kind = CommandLine::Kind::kHelp;
  cl.help_for = command;
  return cl;
}

std::string options_help(const std::vector<Option>& table, unsigned form, unsigned except) {
  constexpr size_t kColumn = 29;  // where the help of an option starts
  const std::string indent(kColumn, ' ');
  std::string out;
  std::set<std::string> listed;  // a name that two forms fill differently is listed once
  for (const Option& o : table) {
    // The test of except against 0 is needed because in(0) is true for every entry and would empty
    // the list. The insertion comes last so that an entry skipped for its form does not mark its
    // name as listed and hide a later entry of the same name.
    if (!o.in(form) || (except && o.in(except)) || !listed.insert(o.text.name).second) continue;
    // At least two spaces separate the columns: "  -d, --domain NAME" has 19 characters and gets
    // 10 spaces, while a line of 28 or more puts its help on the next line.
    std::string line = "  " + option_synopsis(o.text);
    // A long synopsis has a line of its own.
    line += line.size() < kColumn - 1 ? std::string(kColumn - line.size(), ' ') : "\n" + indent;
    const std::string help = o.help_text();
    // Each piece up to a '\n' is ended and the next one indented to the column; the last piece has
    // no '\n' and leaves through the break, so even an empty help ends its line.
    for (size_t start = 0; start <= help.size();) {
      const size_t end = help.find('\n', start);
      line += help.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
      if (end == std::string::npos) break;
      line += indent;
      start = end + 1;
    }
    out += line;
  }
  return out;
}

// parse_seconds already stops at 86400, so a larger max has no effect, and the message names an
// upper limit only below that. A value over max has been written to out by the time false is
// returned, so out counts only on true.
bool read_number(Parsing& p, const char* name, const std::string& value, int min, int max, const char* what,
                 int& out) {
  if (parse_seconds(value, min, out) && out <= max) return true;
  p.error = std::string(name) + " wants a whole number of " + what + ", at least " + std::to_string(min) +
            (max < 86400 ? " and at most " + std::to_string(max) : "");
  return false;
}

// The field is set even for a refused empty value; it is p.error that stops the parse.
void set_text(Parsing& p, const char* name, const std::string& value, std::optional<std::string>& field) {
  if (value.empty()) p.error = std::string(name) + " wants a value";
  field = value;
}

std::string store_problem(const StoreOptions& s) {
  // The URL's form is judged first, so the second message appears only when no URL was given at
  // all.
  if (s.url && !is_store_url(*s.url))
    return "--store wants etcd://HOST:PORT[,HOST:PORT...]/PREFIX or etcds://..., not \"" + *s.url + "\"";
  if ((s.credentials || s.fleet_key) && !s.url) return "--store-credentials and --fleet-key go with a store URL";
  return "";
}

std::string one_place(std::optional<std::string>& storage, const std::optional<std::string>& all) {
  if (storage && all) return "--storage and --all do not go together";
  // Without either option storage becomes ".", so on success exactly one of the two is set and
  // callers need no default of their own.
  if (!storage && !all) storage = ".";
  // At most one is set by now, so the one that is set is the empty one the message names.
  if ((storage && storage->empty()) || (all && all->empty()))
    return (storage ? "--storage" : "--all") + std::string(" wants a directory");
  if (storage && needs_json_escape(*storage)) return std::string("--storage: ") + kLiteralOnly;
  return "";
}

}  // namespace qvacme
