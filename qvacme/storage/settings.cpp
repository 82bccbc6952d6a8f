// SPDX-License-Identifier: Apache-2.0
#include "storage/settings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/account_store.h"
#include "storage/files.h"
#include "shared/json.h"
#include "shared/utc_time.h"

namespace qvacme {
namespace {

// settings_json writes this number and settings_from_text refuses a file with another, so raising
// it makes existing settings files unreadable until they are converted.
constexpr int kFormat = 1;

using Unreadable = std::vector<std::pair<std::string, std::string>>;

// Adds dir to found when it holds a settings file, then goes down into its subdirectories, also
// below a directory that was found. A directory that cannot be opened is noted and the search goes
// on with the others.
void walk(const std::string& dir, int depth, std::vector<std::string>& found, Unreadable& unreadable,
          std::vector<std::string>& too_deep) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    unreadable.emplace_back(dir, denied_text(dir, errno));
    return;
  }
  std::vector<std::string> subdirs;
  bool has_settings = false;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The name alone decides; whether the entry can be read as settings shows when read_settings
    // opens it.
    if (name == kSettingsFile) has_settings = true;
    unsigned char type = e->d_type;
    // Some file systems do not report the type in the directory entry. lstat does not follow
    // symbolic links, so a link to a directory is not entered and cannot lead the walk in a
    // circle. An entry that lstat fails on is not entered either.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (lstat((dir + "/" + name).c_str(), &st) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) subdirs.push_back(dir + "/" + name);
  }
  // Closed before the recursion, so one directory is open at a time however deep the tree is.
  closedir(d);
  if (has_settings) found.push_back(dir);
  // The root has depth 0. Directories at depth kMaxSearchDepth are still looked at, but their
  // subdirectories are reported as not searched, whether or not they hold settings.
  if (depth >= kMaxSearchDepth) {
    too_deep.insert(too_deep.end(), subdirs.begin(), subdirs.end());
    return;
  }
  for (const auto& s : subdirs) walk(s, depth + 1, found, unreadable, too_deep);
}

// The issue command line that the settings stand for. The binding's key id
// is left out: it is kept to show which external account the account was
// bound to, and a renewal uses the account that exists.
bool settings_arguments(const JsonValue& doc, std::vector<std::string>& args, std::string& why) {
  struct Member {
    const char* key;
    const char* option;
    JsonValue::Type type;
  };
  // The members that stand for one option each; the others are read below.
  static const Member kMembers[] = {
      {"directory_url", "--directory", JsonValue::Type::kString},
      {"email", "--email", JsonValue::Type::kString},
      {"profile", "--profile", JsonValue::Type::kString},
      {"key_type", "--key-type", JsonValue::Type::kString},
      {"reuse_key", "--reuse-key", JsonValue::Type::kBool},
      {"dns_hook", "--dns-hook", JsonValue::Type::kString},
      {"challenge", "--challenge", JsonValue::Type::kString},
      {"persist_until", "--persist-until", JsonValue::Type::kString},
      {"dns_provider", "--dns", JsonValue::Type::kString},
      {"dns_credentials", "--dns-credentials", JsonValue::Type::kString},
      {"deploy_hook", "--deploy-hook", JsonValue::Type::kString},
      {"post_hook", "--post-hook", JsonValue::Type::kString},
      {"account_dir", "--account-dir", JsonValue::Type::kString},
      {"hook_env", "--hook-env", JsonValue::Type::kString},
      {"hook_timeout", "--hook-timeout", JsonValue::Type::kNumber},
      {"ca_file", "--ca-file", JsonValue::Type::kString},
      {"insecure", "--insecure", JsonValue::Type::kBool},
      {"no_fast", "--no-fast", JsonValue::Type::kBool},
      {"agree_tos", "--agree-tos", JsonValue::Type::kBool},
      {"propagation_timeout", "--propagation-timeout", JsonValue::Type::kNumber},
      {"propagation_interval", "--propagation-interval", JsonValue::Type::kNumber},
      {"propagation_check", "--propagation-check", JsonValue::Type::kString},
      {"dns_port", "--dns-port", JsonValue::Type::kNumber},
  };
  // Known members that the table cannot express: lists, a truth value whose false matters, and
  // ones that give no argument. A new member of settings_json must be added here or to kMembers,
  // or the files it writes are refused on reading.
  static const char* const kOthers[] = {"format", "names", "resolvers", "dns_zones", "follow_cname", "eab_kid"};
  // A member this qvacme does not know would be dropped without a word: a
  // typing error in a hand-edited file, or a setting of a newer qvacme.
  std::string unknown;
  size_t unknown_count = 0;
  for (const auto& [name, value] : doc.members) {
    // A lambda cannot capture a structured binding before C++20, so the name gets a plain
    // reference.
    const std::string& n = name;
    if (std::any_of(std::begin(kMembers), std::end(kMembers), [&](const Member& m) { return n == m.key; }) ||
        std::find(std::begin(kOthers), std::end(kOthers), n) != std::end(kOthers))
      continue;
    // Unknown names are gathered instead of stopping at the first, so one message shows them all.
    unknown += (unknown.empty() ? "" : ", ") + json_string(name);
    ++unknown_count;
  }
  if (unknown_count) {
    why = std::string(unknown_count == 1 ? "unknown member " : "unknown members ") + unknown;
    return false;
  }
  args = {"issue"};
  for (const auto& m : kMembers) {
    const JsonValue* v = doc.find(m.key);
    // An absent member and a null one both leave the option at what the command line takes without
    // it.
    if (!v || v->is(JsonValue::Type::kNull)) continue;
    if (!v->is(m.type)) {
      why = std::string("\"") + m.key + "\" is not a " +
            (m.type == JsonValue::Type::kString ? "string" : m.type == JsonValue::Type::kNumber ? "number" : "truth value");
      return false;
    }
    if (m.type == JsonValue::Type::kBool) {
      // These options are switches without a value, so false is expressed by leaving the option
      // out.
      if (v->text == "true") args.push_back(m.option);
      continue;
    }
    // Option and value form one argument, and a number passes on as its text: a hook_timeout of 60
    // becomes "--hook-timeout=60".
    args.push_back(std::string(m.option) + "=" + v->text);
  }
  // Here false is the value that needs an option, so the member does not fit the table. Unlike the
  // table's members, a null is refused.
  if (const JsonValue* follow = doc.find("follow_cname")) {
    if (!follow->is(JsonValue::Type::kBool)) {
      why = "\"follow_cname\" is not a truth value";
      return false;
    }
    if (follow->text == "false") args.push_back("--no-follow-cname");
  }
  // Each item becomes an argument of its own, in the order of the list: two names give two
  // --domain arguments. A missing list adds none, and whether the command can do without it is
  // left to parse_command_line.
  for (const auto& [key, option] : {std::pair<const char*, const char*>{"names", "--domain"}, {"resolvers", "--resolver"},
                                    {"dns_zones", "--dns-zone"}}) {
    const JsonValue* list = doc.find(key);
    if (!list) continue;
    if (!list->is(JsonValue::Type::kArray)) {
      why = std::string("\"") + key + "\" is not a list";
      return false;
    }
    for (const auto& item : list->items) {
      if (!item.is(JsonValue::Type::kString)) {
        why = std::string("\"") + key + "\" holds something other than strings";
        return false;
      }
      args.push_back(std::string(option) + "=" + item.text);
    }
  }
  return true;
}

// The --propagation-check word of a mode.
const char* mode_name(PropagationMode mode) {
  // Without a default case, compilers can warn when a new mode is not handled. The words must stay
  // ones that --propagation-check accepts, as they come back through it.
  switch (mode) {
    case PropagationMode::kAuthoritative: return "authoritative";
    case PropagationMode::kResolvers: return "resolvers";
    case PropagationMode::kNone: return "none";
  }
  return "authoritative";
}

}  // namespace

// Options that are unset are mostly left out, so reading gives the command line's default again.
// Paths are made absolute because a renewal may run from another working directory. The storage
// directory and the account key are not written: settings_from_text works them out from where the
// file lies. settings_digest is taken over this text, so changing the order or form of members
// looks like changed settings and ends a back-off or pause.
std::string settings_json(const IssueOptions& o) {
  JsonWriter w(true);
  w.begin_object().key("format").number(kFormat);
  w.key("directory_url").string(o.directory_url);
  if (o.email) w.key("email").string(*o.email);
  w.strings("names", o.domains);
  if (o.profile) w.key("profile").string(*o.profile);
  if (o.key_type) w.key("key_type").string(*o.key_type);
  if (o.reuse_key) w.key("reuse_key").boolean(true);
  // A hook named without a slash is looked up in PATH, and stays so.
  if (!o.dns_hook.empty())
    w.key("dns_hook").string(o.dns_hook.find('/') == std::string::npos ? o.dns_hook : absolute_path(o.dns_hook));
  if (o.persist) w.key("challenge").string("dns-persist-01");
  // Zero means that no end was given. Otherwise the moment is written as text, the form in which
  // --persist-until gets it back.
  if (o.persist_until) w.key("persist_until").string(utc_seconds(o.persist_until));
  if (o.dns_provider) w.key("dns_provider").string(*o.dns_provider);
  // Only where the credentials are: a renewal reads them again.
  if (o.dns_credentials) w.key("dns_credentials").string(absolute_path(*o.dns_credentials));
  if (!o.dns_zones.empty()) {
    std::vector<std::string> zones;
    for (const auto& z : o.dns_zones)
      zones.push_back(z.zone + "=" + z.provider + (z.credentials ? ":" + absolute_path(*z.credentials) : ""));
    w.strings("dns_zones", zones);
  }
  if (o.deploy_hook) w.key("deploy_hook").string(*o.deploy_hook);
  if (o.post_hook) w.key("post_hook").string(*o.post_hook);
  if (o.account_dir) w.key("account_dir").string(absolute_path(*o.account_dir));
  if (o.hook_env) w.key("hook_env").string(absolute_path(*o.hook_env));
  w.key("hook_timeout").number(o.hook_timeout);
  if (!o.resolvers.empty()) w.strings("resolvers", o.resolvers);
  if (o.ca_file) w.key("ca_file").string(absolute_path(*o.ca_file));
  if (o.insecure) w.key("insecure").boolean(true);
  if (!o.fast) w.key("no_fast").boolean(true);
  // Written even when it equals the default, as are follow_cname and the timeouts, so a stored
  // certificate keeps its behaviour if a default changes.
  w.key("propagation_check").string(mode_name(o.propagation_check));
  w.key("follow_cname").boolean(o.follow_cname);
  if (o.dns_port != 53) w.key("dns_port").number(o.dns_port);
  w.key("propagation_timeout").number(o.propagation_timeout);
  w.key("propagation_interval").number(o.propagation_interval);
  if (o.eab_kid) w.key("eab_kid").string(*o.eab_kid);
  if (o.agree_tos) w.key("agree_tos").boolean(true);
  return w.end_object().text() + "\n";
}

std::string write_settings(const std::string& dir, const IssueOptions& o, const char* file) {
  return replace_file(dir + "/" + file, settings_json(o));
}

// Adds the check of the file's ownership to settings_from_text, which judges text alone. A caller
// that passes text directly has to know where it came from.
std::optional<IssueOptions> read_settings(const std::string& dir, std::string& why, const char* file) {
  const std::string path = dir + "/" + file;
  // Its hooks run as we do: only a file of our own counts.
  const auto text = read_trusted(path, why);
  if (!text) return std::nullopt;
  return settings_from_text(*text, dir, why, file);
}

// The text passes through three stages: JSON with the right format number, members turned into
// arguments, and arguments parsed as an issue command. The first stage that fails ends it, with
// the path in front of its reason.
std::optional<IssueOptions> settings_from_text(const std::string& text, const std::string& dir, std::string& why,
                                               const char* file) {
  const std::string path = dir + "/" + file;
  JsonValue doc;
  if (!parse_json(text, doc) || !doc.is(JsonValue::Type::kObject)) {
    why = path + ": not a JSON object";
    return std::nullopt;
  }
  // Tested before the members, so a file of another format is reported as that and not by
  // whichever of its members is unknown.
  if (const JsonValue* f = doc.find("format"); !f || f->text != std::to_string(kFormat)) {
    why = path + ": not a settings file of this qvacme (\"format\" " + (f ? f->text : "missing") + ")";
    return std::nullopt;
  }
  std::vector<std::string> args;
  std::string problem;
  if (!settings_arguments(doc, args, problem)) {
    why = path + ": " + problem;
    return std::nullopt;
  }
  CommandLine cl = parse_command_line(args);
  // The arguments start with "issue", so another kind means they were not accepted. Some outcomes
  // carry no error text, hence the fallback.
  if (cl.kind != CommandLine::Kind::kIssue) {
    why = path + ": " + (cl.error.empty() ? "not usable" : cl.error);
    return std::nullopt;
  }
  // Set after parsing, as the file does not say where it lies. A storage directory that was moved
  // therefore still works under its new path.
  cl.issue.storage_dir = dir;
  // The lookup needs the account directory, directory URL and email from the parsed settings, so
  // it comes last. An empty result leaves account_key as parsing set it.
  if (std::string key = account_key_for(dir, cl.issue.account_dir, cl.issue.directory_url, cl.issue.email); !key.empty())
    cl.issue.account_key = key;
  return cl.issue;
}

// unreadable and too_deep are added to, not cleared, so several roots can share them. The two
// lists of directories are sorted because readdir gives no useful order; unreadable stays in the
// order of the walk.
std::vector<std::string> find_storage_dirs(const std::string& root, Unreadable& unreadable,
                                           std::vector<std::string>& too_deep) {
  std::vector<std::string> found;
  // Trailing slashes would show up doubled in the paths found: "/srv/certs//" becomes
  // "/srv/certs", while "/" alone is kept.
  std::string top = root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  walk(top, 0, found, unreadable, too_deep);
  std::sort(found.begin(), found.end());
  std::sort(too_deep.begin(), too_deep.end());
  return found;
}

// Meant for the directories in too_deep, which lie one level below the last one that walk opens.
std::string too_deep_text(const std::string& dir, const std::string& root) {
  return dir + ": not searched, more than " + std::to_string(kMaxSearchDepth) + " levels below " + root;
}

}  // namespace qvacme
