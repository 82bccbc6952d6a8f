// SPDX-License-Identifier: Apache-2.0
#include "commands/account.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commands/issue.h"
#include "quivarel-acme.h"
#include "setup/acme_json.h"
#include "shared/json.h"
#include "shared/stop.h"
#include "shared/progress.h"
#include "shared/text.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/settings.h"

namespace qvacme {
namespace {

// The account of one storage directory, reached through the library.
class Account {
 public:
  explicit Account(const AccountOptions& options) : o_(options) {}

  // The settings and the account key of the directory, the library started
  // with them; a verb that changes the account holds the storage lock too,
  // so no renewal signs with a key being replaced.
  bool open(bool lock) {
    const std::string& dir = o_.storage_dir;
    if (std::string why = untrusted_directory(dir); !why.empty()) return fail(why);
    std::string why;
    // Where only qvacme persist ran, its settings name the account.
    struct stat kept {};
    if (lstat((dir + "/" + kSettingsFile).c_str(), &kept) != 0 && errno == ENOENT &&
        lstat((dir + "/" + kPersistSettingsFile).c_str(), &kept) == 0)
      settings_file_ = kPersistSettingsFile;
    settings_ = read_settings(dir, why, settings_file_);
    if (!settings_) return fail(why);
    // acme_init would make a key for an account that does not exist.
    struct stat st {};
    if (stat(key_file().c_str(), &st) != 0)
      return fail(key_file() + ": no account key (qvacme issue creates the account)");
    if (lock) {
      if (const std::string why = lock_.hold(dir); !why.empty()) return fail(why);
    }
    if (init_library(*settings_) != 0) return fail(acme_last_error());
    return true;
  }

  std::string key_file() const { return account_key_of(settings_.value_or(IssueOptions{})); }
  const IssueOptions& settings() const { return *settings_; }
  const char* settings_file() const { return settings_file_; }
  const std::string& why() const { return why_; }

  // The outcome: acme_account_info() as a document with --json, else "DIR: line".
  int done(const std::string& line) const {
    if (o_.json)
      std::printf("%s\n", document_of(acme_account_info()).c_str());
    else
      std::printf("%s: %s\n", printable(o_.storage_dir).c_str(), printable(line).c_str());
    return 0;
  }

  // A hashed accounturi is made over the account key: after a rollover the
  // dns-persist-01 records of this directory's names change. The authority
  // keeps accepting those of the keys it has seen, so nothing fails
  // meanwhile; the new ones are printed to publish. False when they could
  // not be made.
  bool print_new_persist_records() const {
    if (!settings_ || !settings_->persist) return true;
    JsonValue info;
    if (!parse_json(acme_directory_info(), info) || info.string_or("account_hash_prefix").empty()) return true;
    const std::string list = acme_persist_records(persist_json(settings_->domains, settings_->persist_until).c_str());
    std::vector<Challenge> records;
    if (list.empty() || !parse_challenges(list, records)) {
      std::fprintf(stderr, "qvacme: the new dns-persist-01 records could not be made: %s\n",
                   printable(acme_last_error()).c_str());
      return false;
    }
    std::fprintf(stderr,
                 "qvacme: the dns-persist-01 records now carry the new key's hash; publish these (the records of "
                 "earlier keys stay valid until the account is deactivated):\n");
    // Beside --json's document they go to stderr, so stdout stays one document.
    std::FILE* out = o_.json ? stderr : stdout;
    for (const auto& r : records)
      std::fprintf(out, "%s. TXT %s\n", printable(r.txt_name).c_str(), zone_file_string(r.txt_value).c_str());
    return true;
  }

  // What the library said about the account: its URL, status, contacts.
  static void info(std::string& url, std::string& status, std::string& contacts) {
    JsonValue v;
    if (!parse_json(acme_account_info(), v)) return;
    url = v.string_or("account_url");
    status = v.string_or("status");
    if (const JsonValue* c = v.find("contact"))
      for (const auto& item : c->items) contacts += (contacts.empty() ? "" : ", ") + item.text;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  const AccountOptions& o_;
  std::optional<IssueOptions> settings_;
  const char* settings_file_ = kSettingsFile;  // the file settings_ came from
  StorageLock lock_;
  std::string why_;
};

int show(const AccountOptions& o) {
  Account a(o);
  if (!a.open(false)) return command_failed(a.why());
  if (acme_account_fetch() != 0) return command_failed(acme_last_error());
  if (o.json) return a.done("");
  std::string url, status, contacts;
  Account::info(url, status, contacts);
  std::printf("%s\n", printable(o.storage_dir).c_str());
  auto row = [](const char* label, const std::string& value) {
    std::printf("  %-13s %s\n", label, printable(value).c_str());
  };
  row("account", url);
  row("status", status);
  row("contact", contacts.empty() ? "none" : contacts);
  row("key", a.key_file());
  row("authority", a.settings().directory_url);
  return 0;
}

// The contacts replaced, and the first address remembered for issue and
// renew, which then leave a list that holds it alone.
int update(const AccountOptions& o) {
  Account a(o);
  if (!a.open(true)) return command_failed(a.why());
  // The account store finds a shared account by its contact: changing it
  // here would leave every certificate on it looking for another account.
  if (a.settings().account_key)
    return command_failed(a.key_file() + " is the shared account of its authority and contact: give the certificate " +
                  "another --email with qvacme issue to move it to the account of that address");
  std::vector<std::string> contact;
  for (const auto& e : o.emails) contact.push_back("mailto:" + e);
  JsonWriter w;
  w.begin_object().strings("contact", contact).end_object();
  if (acme_account_update(w.text().c_str()) != 0) return command_failed(acme_last_error());
  IssueOptions settings = a.settings();
  if (o.emails.empty())
    settings.email.reset();
  else
    settings.email = o.emails.front();
  if (const std::string problem = write_settings(o.storage_dir, settings, a.settings_file()); !problem.empty())
    return command_failed("account contacts changed, but not remembered: " + problem);
  std::string url, status, contacts;
  Account::info(url, status, contacts);
  return a.done(contacts.empty() ? "account contacts removed" : "account contacts: " + contacts);
}

// The newest file that the rollover put aside next to the key, or "". A key
// file that is a symbolic link has it beside the file the link leads to.
std::string replaced_key(const std::string& configured) {
  char real[PATH_MAX];
  const std::string key_file = realpath(configured.c_str(), real) ? std::string(real) : configured;
  const size_t slash = key_file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : key_file.substr(0, slash);
  const std::string prefix = key_file.substr(slash + 1) + ".replaced-";
  std::string newest;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(prefix, 0) == 0 && name > newest) newest = name;
    }
    closedir(d);
  }
  return newest.empty() ? "" : dir + "/" + newest;
}

int key_rollover(const AccountOptions& o) {
  Account a(o);
  if (!a.open(true)) return command_failed(a.why());
  if (acme_account_key_rollover() != 0) return command_failed(acme_last_error());
  const std::string old = replaced_key(a.key_file());
  const int rc = a.done("account key rolled over: the new key is " + a.key_file() +
                        (old.empty() ? "" : ", the old one kept as " + old));
  return a.print_new_persist_records() ? rc : 1;
}

int deactivate(const AccountOptions& o) {
  if (!o.yes) {
    // What would happen, from the files alone.
    std::string why;
    const auto settings = read_settings(o.storage_dir, why);
    if (!settings) return command_failed(why);
    std::fprintf(stderr,
                 "qvacme: account deactivate would deactivate the account of %s at %s for good: the authority "
                 "refuses it from then on, and every renewal with that key fails; nothing was sent, run it again "
                 "with --yes to go ahead\n",
                 printable(account_key_of(*settings)).c_str(), printable(settings->directory_url).c_str());
    return 2;
  }
  Account a(o);
  if (!a.open(true)) return command_failed(a.why());
  if (acme_account_deactivate() != 0) return command_failed(acme_last_error());
  std::string url, status, contacts;
  Account::info(url, status, contacts);
  return a.done("account " + url + " deactivated; " + a.key_file() + " is of no more use");
}

// The verbs, by the names options.cpp accepts.
struct Verb {
  const char* name;
  int (*run)(const AccountOptions&);
};
constexpr Verb kVerbs[] = {
    {"show", show},
    {"update", update},
    {"key-rollover", key_rollover},
    {"deactivate", deactivate},
};

}  // namespace

int run_account(const AccountOptions& options) {
  // The library's waits end at a stop signal too.
  const StopSignals signals(acme_cancel);
  for (const auto& v : kVerbs)
    if (options.verb == v.name) return v.run(options);
  return command_failed("account " + options.verb + ": no such verb");
}

}  // namespace qvacme
