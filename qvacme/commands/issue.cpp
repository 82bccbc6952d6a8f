// SPDX-License-Identifier: Apache-2.0
#include "commands/issue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include "setup/acme_json.h"
#include "setup/checks.h"
#include "shared/config_dir.h"
#include "dns/dns_client.h"
#include "storage/account_store.h"
#include "storage/events_log.h"
#include "storage/files.h"
#include "dns/hook.h"
#include "dns/providers/credentials.h"
#include "dns/providers/provider.h"
#include "dns/providers/zones.h"
#include "shared/json.h"
#include "storage/lock.h"
#include "shared/progress.h"
#include "dns/propagation.h"
#include "quivarel-acme.h"
#include "storage/renewal_facts.h"
#include "storage/settings.h"
#include "shared/stop.h"
#include "storage/stored.h"
#include "shared/text.h"
#include "shared/utc_time.h"

namespace qvacme {
namespace {

// An authority may refuse good nonces now and then. The library sends a
// refused request once more; when that is refused too, the run starts
// again from the order, the one step the library always allows again, at
// most this many times for each step.
constexpr int kBadNonceRetries = 5;
constexpr char kBadNonce[] = "badNonce persisted after retry";

std::string count_of(size_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

int seconds_since(Clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Where a pair that did not reach the storage directory is saved instead:
// the working directory, else $TMPDIR, else /tmp.
std::vector<std::string> rescue_dirs() {
  std::vector<std::string> dirs;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) dirs.push_back(cwd);
  const char* tmp = std::getenv("TMPDIR");
  for (const std::string& d : {std::string(tmp ? tmp : ""), std::string("/tmp")})
    if (!d.empty() && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
  return dirs;
}

// "20250102T030405Z-4242": the UTC time and our process id, for the names
// of saved files, so two runs never pick the same.
std::string file_stamp() {
  const std::time_t now = wall_now();
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text) + "-" + std::to_string(getpid());
}

// The MAC key of --eab-hmac-key-file: the file's text without the white
// space around it. "" with why when there is none.
std::string read_mac_key(const std::string& path, std::string& why) {
  auto text = read_whole(path, why, 4096);
  if (!text) return "";
  const size_t first = text->find_first_not_of(" \t\r\n");
  const size_t last = text->find_last_not_of(" \t\r\n");
  const std::string key = first == std::string::npos ? "" : text->substr(first, last - first + 1);
  for (const char c : key) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '=';
    if (!b64) {
      why = path + ": not a base64url MAC key";
      return "";
    }
  }
  if (key.empty()) why = path + ": empty";
  return key;
}

class Issuance {
 public:
  Issuance(const IssueOptions& options, const Credentials& credentials)
      : o_(options), credentials_(credentials) {}
  ~Issuance() { cleanup_all(); }
  Issuance(const Issuance&) = delete;
  Issuance& operator=(const Issuance&) = delete;

  Obtained run() {
    // dns-persist-01 needs no hook: its records were set once, and are
    // checked before ordering.
    if (!o_.persist && !make_provider()) return Obtained::kFailed;
    for (;;) {
      bool ok = order() &&
                (o_.persist || (locate_all() && present_all() && wait_until_live() && wait_until_visible())) &&
                validate();
      if (ok) {
        ok = finalize_while_cleaning_up();
      } else {
        cleanup_all();
      }
      if (terms_not_agreed_) return Obtained::kTermsNotAgreed;
      if (ok) return stored() ? Obtained::kStored : Obtained::kFailed;
      if (!order_again()) return Obtained::kFailed;
    }
  }

  // qvacme persist: the records to set once, on stdout; with --check, only
  // when each is at every server the authority might ask. With --json, one
  // document of the records, also when --check finds some missing.
  bool persist_records() {
    progress("directory %s", o_.directory_url.c_str());
    if (init_library(o_, credentials_.eab_hmac_key) != 0) return library_failed();
    // The records name the account, which may have to be made for them.
    if (!terms_agreed("persist")) return false;
    bool in_place = true;
    if (!o_.check) {
      const std::string list = acme_persist_records(persist_json(o_.domains, o_.persist_until).c_str());
      if (list.empty() || !parse_challenges(list, persistent_)) return list.empty() ? library_failed() : false;
    } else if (!(in_place = persist_ready()) && !persist_looked_) {
      return false;
    }
    if (o_.json) {
      print_persist_document();
    } else if (in_place) {
      // The value holds the authority's words (its issuer domain name): escaped
      // so that it is one record's text, whatever bytes it holds.
      for (const auto& r : persistent_)
        std::printf("%s. TXT %s\n", printable(r.txt_name).c_str(), zone_file_string(r.txt_value).c_str());
    }
    if (in_place && persist_looked_) progress("every record is in place");
    return in_place;
  }

  // The run stopped because an account had to be made without --agree-tos.
  bool terms_refused() const { return terms_not_agreed_; }

 private:
  __attribute__((format(printf, 2, 3))) void progress(const char* format, ...) const {
    std::va_list ap;
    va_start(ap, format);
    vprogress(o_.quiet, format, ap);
    va_end(ap);
  }

  // Our own failures go into the library's error text, so stderr and the
  // status document tell the same story whichever side failed.
  static bool fail(const std::string& message) {
    acme_set_error("%s", message.c_str());
    return false;
  }

  // A stop signal ends the run before the next step begins.
  static bool interrupted() {
    if (stop_signal() == 0) return false;
    return !fail("interrupted by signal " + std::to_string(stop_signal()));
  }

  // A library call failed: when a stop signal came meanwhile, that is the
  // reason, with the library's own words after it.
  static bool library_failed() {
    if (stop_signal() == 0) return false;
    const std::string why = acme_last_error();
    return fail("interrupted by signal " + std::to_string(stop_signal()) +
                (why.empty() ? "" : " (" + why + ")"));
  }

  // After a step failed on a refused nonce, whether to start again from the
  // order: while that step has retries left and no stop came.
  bool order_again() {
    if (stop_signal() != 0 || std::strcmp(acme_last_error(), kBadNonce) != 0) return false;
    int& used = bad_nonce_retries_[step_];
    if (used == kBadNonceRetries) {
      return fail(std::string(kBadNonce) + " (" + step_ + ", also after ordering again " +
                  std::to_string(kBadNonceRetries) + " times)");
    }
    ++used;
    progress("the authority refused a nonce twice while %s; ordering again (%d of %d)", step_, used,
             kBadNonceRetries);
    return true;
  }

  // The provider of --dns, or exec with the --dns-hook program, made from
  // its credentials before anything is ordered.
  bool make_provider() {
    std::string why;
    provider_ = dns_provider_for(o_, why, credentials_.hook_env);
    return provider_ ? true : fail(why);
  }

  std::string lock_dir() const { return record_lock_dir(storage_of(o_)); }

  int provider_timeout() const {
    const int own = provider_->timeout_seconds();
    return own > 0 ? own : o_.hook_timeout;
  }

  // --reuse-key: the key of the current private.key, or "" for a new one
  // when there is none yet.
  bool reused_key(std::string& pem) {
    const std::string path = storage_of(o_) + "/private.key";
    if (compromised_key()) {
      progress("the key of %s belongs to a certificate revoked for keyCompromise: a new key instead", path.c_str());
      return true;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
      progress("no %s yet: a new key", path.c_str());
      return true;
    }
    std::string why;
    std::optional<std::string> text = read_whole(path, why, 64 << 10);
    if (!text) return fail("--reuse-key: " + path + ": " + why);
    pem.swap(*text);
    progress("reusing the key of %s", path.c_str());
    return true;
  }

  // The stored certificate was revoked for keyCompromise, which the
  // library only remembers within one process.
  bool compromised_key() const {
    const std::string dir = storage_of(o_);
    std::string why;
    const auto current = read_stored_certificate(dir, why);
    const auto state = current ? read_renewal_state(dir, why) : std::nullopt;
    return state && key_compromised(*state, *current);
  }

  bool order() {
    if (interrupted()) return false;
    step_ = "ordering";
    if (!inited_) {
      progress("directory %s", o_.directory_url.c_str());
      if (init_library(o_, credentials_.eab_hmac_key) != 0) return library_failed();
      inited_ = true;
    }
    // What an earlier order needed is no longer asked for.
    records_.clear();
    place_of_.clear();
    places_.clear();
    if (!terms_agreed()) return false;
    std::string names;
    for (const auto& d : o_.domains) names += (names.empty() ? "" : ", ") + d;
    progress("ordering %s%s", names.c_str(),
             credentials_.replaces.empty() ? "" : (" to replace " + credentials_.replaces).c_str());
    if (o_.persist && !persist_ready()) return false;
    if (interrupted()) return false;
    std::string reused;
    if (o_.reuse_key && !reused_key(reused)) return false;
    const int ordered =
        acme_order(order_json(o_.domains, o_.profile, credentials_.replaces, o_.key_type, reused, o_.persist, o_.persist_until)
                       .c_str());
    std::fill(reused.begin(), reused.end(), '\0');
    if (ordered != 0) return library_failed();
    // An account made by this order has the address already; a shared
    // account is the one of its contact, so another address is another
    // account, never a change of this one.
    if (credentials_.account_exists && !credentials_.shared_account && o_.email && !o_.email->empty())
      if (const std::string why = sync_contact(*o_.email, o_.quiet); !why.empty())
        std::fprintf(stderr, "qvacme: warning: %s\n", why.c_str());
    if (!credentials_.replaces.empty()) {
      // The library orders once more without "replaces" when the authority
      // refuses it; the renewal goes on, but the authority may count it
      // against the account's limits.
      JsonValue info;
      const std::string dropped = parse_json(acme_order_info(), info) ? info.string_or("replaces_dropped") : "";
      if (!dropped.empty())
        warning("the authority did not take the order as the replacement of %s (%s)",
                     credentials_.replaces.c_str(), dropped.c_str());
    }
    std::vector<Challenge> all;
    if (!parse_challenges(acme_get_dns_challenges(), all)) return fail("the challenge list is not readable");
    // An authorization the authority already holds as valid needs no record.
    for (const auto& c : all) {
      if (c.status == "valid") continue;
      if (c.txt_name.empty() || c.txt_value.empty()) return fail("no TXT record to publish for " + c.domain);
      records_.push_back(c);
    }
    if (o_.persist) {
      progress("%s, proven by the records set once", count_of(all.size(), "authorization").c_str());
      return true;
    }
    progress("%s, %s to publish", count_of(all.size(), "authorization").c_str(),
             count_of(records_.size(), "record").c_str());
    return true;
  }

  // The library agrees to the terms of service when it creates an account;
  // it may do so only when the user did. A key that acme_init has just made
  // for nothing is removed, so that the next run does not take it for an
  // account that exists.
  bool terms_agreed(const char* command = "issue") {
    const std::string terms = terms_to_agree(acme_directory_info(), credentials_.account_exists, o_.agree_tos);
    if (terms.empty()) return true;
    // A shared key that was there may be an account made by another run.
    if (credentials_.shared_account && credentials_.account_key_stored && acme_find_account() == 0) return true;
    terms_not_agreed_ = true;
    if (!credentials_.account_key_stored && !credentials_.shared_account)
      unlink((storage_of(o_) + "/account.key").c_str());
    return fail("creating an account needs agreement to the authority's terms of service: read " + terms +
                ", then run qvacme " + command + " with --agree-tos");
  }

  // The dns-persist-01 records must be at every server the authority might
  // ask before anything is ordered: an order would only fail later, and
  // count against the account.
  bool persist_ready() {
    const std::string list = acme_persist_records(persist_json(o_.domains, o_.persist_until, true).c_str());
    if (list.empty()) return library_failed();
    if (!parse_challenges(list, records_)) return fail("the persistent record list is not readable");
    persistent_ = records_;
    std::vector<std::string> missing;
    // A record of a key a rollover put aside still proves the name: said,
    // and not missing.
    auto earlier_one = [](const Challenge& r, const std::vector<std::string>& texts) {
      for (const auto& t : texts)
        if (std::find(r.earlier_values.begin(), r.earlier_values.end(), t) != r.earlier_values.end()) {
          // Told even with --quiet: the record has to be replaced one day.
          std::fprintf(stderr,
                       "qvacme: warning: %s: the record of an earlier account key: valid until the account is "
                       "deactivated; publish the new record\n",
                       printable(r.txt_name).c_str());
          return true;
        }
      return false;
    };
    if (o_.propagation_check == PropagationMode::kNone) {
      progress("check of the persistent records skipped");
    } else if (o_.propagation_check == PropagationMode::kResolvers) {
      // Through the library's resolvers, as the dns-01 records are seen.
      for (const auto& r : records_) {
        char slots[8][256];
        const int n = acme_dns_txt_query(r.txt_name.c_str(), &slots[0][0], 8);
        const std::vector<std::string> texts(slots, slots + std::max(n, 0));
        if (std::find(texts.begin(), texts.end(), r.txt_value) == texts.end() && !earlier_one(r, texts))
          missing.push_back(r.txt_name);
      }
    } else if (!locate_all() || !look(missing, earlier_one)) {
      return false;
    }
    records_.clear();
    places_.clear();
    place_of_.clear();
    if (o_.propagation_check != PropagationMode::kNone) {
      persist_looked_ = true;
      for (auto& r : persistent_) r.found = std::find(missing.begin(), missing.end(), r.txt_name) == missing.end();
    }
    if (missing.empty()) return true;
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return fail("dns-persist-01 records missing (set them as qvacme persist prints them): " + names);
  }

  // Where each record goes (the end of its CNAME chain) and, for the
  // authoritative check, which servers must show it. Records of a name and
  // its wildcard share one name, and one place.
  bool locate_all() {
    if (records_.empty()) return true;
    // A stop signal ends the lookups as it ends every other wait.
    dns_ = std::make_unique<CaresTransport>(DnsLimits{}, [] { return stop_signal() != 0; });
    check_ = std::make_unique<PropagationCheck>(*dns_, propagation_settings(o_), [this](const std::string& line) {
      progress("%s", line.c_str());
    });
    std::map<std::string, size_t> by_name;
    for (const auto& r : records_) {
      if (interrupted()) return false;
      auto known = by_name.find(r.txt_name);
      if (known != by_name.end()) {
        place_of_.push_back(known->second);
        continue;
      }
      RecordPlace place;
      std::string error;
      if (!check_->locate(r.txt_name, place, error)) return interrupted() ? false : fail(error);
      by_name[r.txt_name] = places_.size();
      place_of_.push_back(places_.size());
      places_.push_back(place);
    }
    return true;
  }

  const RecordPlace& place(size_t record) const { return places_[place_of_[record]]; }

  bool present_all() {
    for (size_t i = 0; i < records_.size(); ++i) {
      if (interrupted()) return false;
      // The provider and the cleanup see the name the record is written at.
      Challenge r = records_[i];
      r.txt_name = place(i).target();
      progress("present %s. for %s", r.txt_name.c_str(), r.domain.c_str());
      const RecordNameLock lock(lock_dir(), r.txt_name, provider_timeout());
      if (!lock.held()) return interrupted() ? false : fail(lock.why());
      const std::string why = provider_->present(r.txt_name, r.txt_value);
      // A provider that failed may have published something all the same.
      if (why.empty() || provider_->needs_cleanup(r.txt_name, r.txt_value)) presented_.push_back(r);
      if (interrupted()) return false;
      if (!why.empty()) return fail(why);
    }
    return true;
  }

  // Where the provider can tell when its changes are live, that comes
  // before the propagation check, under the same time limit.
  bool wait_until_live() {
    if (presented_.empty()) return true;
    const auto start = Clock::now();
    std::vector<bool> live(presented_.size(), false);
    std::string pending;
    const Polled p = poll_until(o_.propagation_timeout, o_.propagation_interval, [&] {
      pending.clear();
      for (size_t i = 0; i < presented_.size(); ++i) {
        if (live[i]) continue;
        std::string why;
        const auto answer = provider_->is_live(presented_[i].txt_name, presented_[i].txt_value, why);
        live[i] = answer != DnsProvider::Live::kNo;
        if (!live[i]) pending += (pending.empty() ? "" : ", ") + presented_[i].txt_name + (why.empty() ? "" : " (" + why + ")");
      }
      if (pending.empty()) return Look::kThere;
      progress("DNS provider: not live yet: %s", pending.c_str());
      return Look::kNotYet;
    });
    if (p == Polled::kThere) return true;
    if (p == Polled::kStopped) return !interrupted();
    return fail("the DNS provider has not made the records live after " + std::to_string(seconds_since(start)) +
                " s: " + pending);
  }

  bool wait_until_visible() {
    if (records_.empty()) return true;
    if (o_.propagation_check == PropagationMode::kNone) {
      progress("propagation check skipped");
      return true;
    }
    const auto start = Clock::now();
    std::vector<std::string> missing;
    const Polled p = poll_until(o_.propagation_timeout, o_.propagation_interval, [&] {
      missing.clear();
      if (!look(missing)) return Look::kFailed;
      const size_t visible = records_.size() - missing.size();
      progress("DNS: %zu of %s visible after %d s", visible, count_of(records_.size(), "record").c_str(),
               seconds_since(start));
      if (o_.propagation_check == PropagationMode::kAuthoritative)
        for (const auto& m : missing) progress("  %s", m.c_str());
      return visible == records_.size() ? Look::kThere : Look::kNotYet;
    });
    if (p == Polled::kThere) return true;
    if (p == Polled::kStopped) return !interrupted();
    if (p == Polled::kFailed) return false;  // look said why
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return fail("DNS records not visible after " + std::to_string(seconds_since(start)) + " s (" +
                std::to_string(records_.size() - missing.size()) + " of " + std::to_string(records_.size()) +
                "): " + list);
  }

  // One look at every record; missing gets one entry for each record that
  // is not visible yet.
  // accepted, when given, tells a record that is not visible but is
  // replaced well enough by one of the texts served there.
  using Accepted = std::function<bool(const Challenge&, const std::vector<std::string>&)>;
  bool look(std::vector<std::string>& missing, const Accepted& accepted = nullptr) {
    if (o_.propagation_check == PropagationMode::kAuthoritative) {
      std::vector<PropagationCheck::Wanted> wanted;
      for (size_t i = 0; i < records_.size(); ++i) wanted.push_back({&place(i), records_[i].txt_value});
      std::vector<PropagationCheck::Seen> seen;
      std::string error;
      if (!check_->check(wanted, seen, error)) return interrupted() ? false : fail(error);
      for (size_t i = 0; i < records_.size(); ++i)
        if (!seen[i].visible && !(accepted && accepted(records_[i], seen[i].texts)))
          missing.push_back(place(i).target() + " (" + seen[i].missing + ")");
      return true;
    }
    std::vector<Challenge> seen;
    if (!parse_challenges(acme_check_dns(), seen)) return fail("the DNS check result is not readable");
    for (const auto& r : records_) {
      const bool found = std::any_of(seen.begin(), seen.end(), [&](const Challenge& s) {
        return s.found && s.txt_name == r.txt_name && s.txt_value == r.txt_value;
      });
      if (!found) missing.push_back(r.txt_name);
    }
    return true;
  }

  bool validate() {
    if (interrupted()) return false;
    step_ = "validating";
    progress("validating %s", count_of(records_.size(), "authorization").c_str());
    const auto start = Clock::now();
    if (acme_validate() != 0) {
      if (stop_signal() == 0) explain_invalid();
      return library_failed();
    }
    progress("validated after %d s", seconds_since(start));
    return true;
  }

  // An authorization that ended invalid: the authority's own reason, as
  // acme_last_problem() keeps it, replaces the library's summary. Any other
  // failure keeps the library's words, which the listing clears.
  static void explain_invalid() {
    const std::string why = acme_last_error();
    std::vector<Challenge> list;
    std::vector<std::string> names;
    if (parse_challenges(acme_get_dns_challenges(), list))
      for (const auto& c : list)
        if (c.status == "invalid" && std::find(names.begin(), names.end(), c.domain) == names.end())
          names.push_back(c.domain);
    std::string invalid;
    for (const auto& n : names) invalid += (invalid.empty() ? "" : ", ") + n;
    const std::string problem = problem_text(acme_last_problem());
    fail(!invalid.empty() && !problem.empty() ? "authorization for " + invalid + " invalid: " + problem : why);
  }

  bool finalize() {
    if (interrupted()) return false;
    step_ = "finalizing";
    progress("finalizing");
    const auto start = Clock::now();
    if (acme_finalize() != 0) return library_failed();
    progress("issued after %d s", seconds_since(start));
    return true;
  }

  // Once the authority has validated them the records have done their part:
  // they are removed while the certificate is finalized, which neither
  // touches. Both are over when this returns, whatever became of either.
  bool finalize_while_cleaning_up() {
    std::thread cleaner;
    try {
      cleaner = std::thread([this] {
        try {
          cleanup_all();
        } catch (const std::exception&) {
          // presented_ still holds what is left: the run's end cleans it up.
        }
      });
    } catch (const std::system_error&) {
      cleanup_all();  // no thread to be had: one after the other
    }
    const bool ok = finalize();
    if (cleaner.joinable()) cleaner.join();
    return ok;
  }

  // The library reports success even when the files could not be written,
  // and says why in acme_finalize_info; only what is on disk counts. A pair
  // that did not get there is saved elsewhere rather than lost with the
  // process.
  bool stored() {
    const std::string chain = acme_get_certificate(), key = acme_get_private_key();
    if (const std::string why = pair_problem(chain, key); !why.empty())
      return fail("the issued certificate is not usable: " + why);
    const std::string dir = storage_of(o_);
    std::string missing = stored_problem(dir, chain, key);
    // The library's reason, when it has one, says more than what is missing.
    JsonValue info;
    if (!missing.empty() && parse_json(acme_finalize_info(), info)) {
      const JsonValue* stored = info.find("stored");
      const std::string why = info.string_or("storage_error");
      if (stored && stored->is(JsonValue::Type::kBool) && stored->text == "false" && !why.empty()) missing = why;
    }
    if (missing.empty()) {
      progress("certificate chain: %s/certificate.pem", dir.c_str());
      progress("private key: %s/private.key", dir.c_str());
      return true;
    }
    std::string why;
    const auto saved = save_pair(rescue_dirs(), file_stamp(), chain, key, why);
    if (!saved)
      return fail("certificate not stored: " + missing + "; could not save it elsewhere either: " + why);
    return fail("certificate not stored: " + missing + "; saved as " + saved->chain_path + " and " +
                saved->key_path + " instead");
  }

  // Every presented record, whatever happened before. A failed cleanup is
  // worth a warning but does not undo an issued certificate. Runs beside
  // finalize (finalize_while_cleaning_up): it touches nothing of the
  // library's, only presented_, the provider and stderr.
  void cleanup_all() {
    for (const auto& r : presented_) {
      progress("cleanup %s.", r.txt_name.c_str());
      const RecordNameLock lock(lock_dir(), r.txt_name, provider_timeout());
      const std::string why = lock.held() ? provider_->cleanup(r.txt_name, r.txt_value) : lock.why();
      if (why.empty()) continue;
      // A server that could not be reached for the record cannot be for
      // its removal either: the run's error says so once, with both.
      if (why == acme_last_error()) {
        fail(why + " (its cleanup failed the same way: " + r.txt_name + " may still hold the record)");
        continue;
      }
      std::fprintf(stderr, "qvacme: warning: %s\n", why.c_str());
    }
    presented_.clear();
  }

  // {"format","records":[{"domain","txt_name","txt_value"}]}, each record
  // with "found" after --check: null when no look was asked for.
  void print_persist_document() const {
    JsonWriter w;
    w.begin_document().key("records").begin_array();
    for (const auto& r : persistent_) {
      w.begin_object().key("domain").string(r.domain);
      w.key("txt_name").string(r.txt_name).key("txt_value").string(r.txt_value);
      if (o_.check && persist_looked_) w.key("found").boolean(r.found);
      else if (o_.check) w.key("found").null();
      w.end_object();
    }
    std::printf("%s\n", w.end_array().end_object().text().c_str());
  }

  const IssueOptions& o_;
  const Credentials& credentials_;
  bool inited_ = credentials_.inited;
  bool terms_not_agreed_ = false;
  const char* step_ = "ordering";                 // the step under way
  std::map<std::string, int> bad_nonce_retries_;  // by step: orders again after a refused nonce
  std::vector<Challenge> records_;    // the records that need publishing
  std::vector<size_t> place_of_;      // for each record, its entry in places_
  std::vector<RecordPlace> places_;   // one for each distinct record name
  std::vector<Challenge> presented_;  // those whose present hook ran, by the name given to it
  std::vector<Challenge> persistent_;  // the dns-persist-01 records of the names
  bool persist_looked_ = false;        // their found says whether each was seen
  std::unique_ptr<DnsProvider> provider_;
  std::unique_ptr<CaresTransport> dns_;
  std::unique_ptr<PropagationCheck> check_;
};

}  // namespace

int run_persist(const IssueOptions& given) {
  IssueOptions options = with_default_storage(given);
  const StopSignals stop;
  const std::string dir = storage_of(options);
  if (const std::string why = ready_storage_dir(dir); !why.empty()) {
    std::fprintf(stderr, "qvacme: storage directory %s\n", why.c_str());
    return 1;
  }
  // The records name the account issue will use: the directory's own key,
  // or the shared store's for this authority and contact, with the same
  // rule for agreeing to the terms when it has to be made.
  if (const std::string why = choose_account(dir, options); !why.empty()) {
    std::fprintf(stderr, "qvacme: %s; no record was made\n", printable(why).c_str());
    return 1;
  }
  std::string unread;
  const std::optional<IssueOptions> kept = read_settings(dir, unread);
  if (kept && kept->agree_tos && kept->directory_url == options.directory_url) options.agree_tos = true;
  Credentials credentials;
  account_facts(dir, options, credentials);
  Issuance issuance(options, credentials);
  if (issuance.persist_records()) {
    // The account commands find the account the records name from these
    // until issue writes qvacme.json.
    IssueOptions kept_now = options;
    kept_now.persist = true;
    kept_now.check = false;
    if (const std::string why = write_settings(dir, kept_now, kPersistSettingsFile); !why.empty())
      std::fprintf(stderr, "qvacme: warning: %s not kept: %s\n", kPersistSettingsFile, printable(why).c_str());
    return 0;
  }
  std::fprintf(stderr, "qvacme: %s\n", *acme_last_error() ? printable(acme_last_error()).c_str() : "failed");
  return issuance.terms_refused() ? 2 : 1;
}

std::string sync_contact(const std::string& email, bool quiet) {
  if (acme_account_fetch() != 0) return std::string("the account's contacts could not be read: ") + acme_last_error();
  JsonValue info;
  const JsonValue* contact = parse_json(acme_account_info(), info) ? info.find("contact") : nullptr;
  const std::string wanted = "mailto:" + email;
  std::string had;
  if (contact)
    for (const auto& c : contact->items) {
      if (c.text == wanted) return "";
      had += (had.empty() ? "" : ", ") + c.text;
    }
  progress(quiet, "account contact: %s, was %s", wanted.c_str(), had.empty() ? "none" : had.c_str());
  JsonWriter w;
  w.begin_object().strings("contact", {wanted}).end_object();
  if (acme_account_update(w.text().c_str()) != 0)
    return "the account's contact was not changed to " + wanted + ": " + acme_last_error();
  return "";
}

std::string record_lock_dir(const std::string& storage) {
  // In a root that others may write (a storage directory right in /tmp)
  // they could take the name first: the storage directory's own then.
  const std::string root = storage_root(storage);
  struct stat st {};
  const bool shared = stat(root.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH));
  return (shared ? absolute_path(storage) : root) + "/" + kRecordLockDir;
}

TrialSettings trial_settings(const IssueOptions& options, const DnsProvider& provider) {
  TrialSettings t;
  t.propagation = propagation_settings(options);
  t.wait_seconds = options.propagation_timeout;
  t.interval_seconds = options.propagation_interval;
  t.call_seconds = provider.timeout_seconds() > 0 ? provider.timeout_seconds() : options.hook_timeout;
  t.lock_dir = record_lock_dir(storage_of(options));
  return t;
}

PropagationSettings propagation_settings(const IssueOptions& options) {
  PropagationSettings settings;
  settings.mode = options.propagation_check;
  settings.follow_cname = options.follow_cname;
  settings.authoritative_port = static_cast<uint16_t>(options.dns_port);
  for (const auto& text : options.resolvers) {
    DnsServer s;
    if (parse_dns_server(text, s)) settings.resolvers.push_back(s);
  }
  return settings;
}

namespace {

// The provider called name made from the credentials of file; option
// ("--dns", "--dns-zone example.org") names where it was asked for.
std::unique_ptr<DnsProvider> one_provider(const IssueOptions& o, const std::string& option, const std::string& name,
                                          const std::optional<std::string>& file, std::string& why,
                                          const std::vector<std::string>& hook_env, std::vector<std::string>* sources) {
  const ProviderInfo* info = find_provider(name);
  if (!info) {
    why = option + ": unknown provider \"" + printable(name) + "\" (qvacme dns-providers lists them)";
    return nullptr;
  }
  Secrets credentials;
  if (!provider_credentials(*info, file, credentials, why, sources)) {
    why = (option == "--dns" ? "--dns-credentials " : option + ": ") + why;
    return nullptr;
  }
  if (name == "exec" && !o.dns_hook.empty()) credentials.set("EXEC_PATH", o.dns_hook);
  ProviderLimits limits;
  limits.timeout_seconds = o.hook_timeout;
  limits.hook_env = hook_env;
  // Not --ca-file: that one is for the authority, the API is elsewhere.
  if (const std::string ca = credentials.get("DNS_CA_FILE"); !ca.empty()) limits.ca_file = ca;
  limits.resolvers = o.resolvers;
  limits.dns_port = o.dns_port;
  std::unique_ptr<DnsProvider> made = make_provider(*info, std::move(credentials), limits, why);
  if (!made && option != "--dns") why = option + ": " + why;
  return made;
}

}  // namespace

std::unique_ptr<DnsProvider> dns_provider_for(const IssueOptions& o, std::string& why,
                                              const std::vector<std::string>& hook_env,
                                              std::vector<std::string>* sources) {
  const bool fallback = o.dns_zones.empty() || o.dns_provider || !o.dns_hook.empty();
  std::unique_ptr<DnsProvider> main =
      fallback ? one_provider(o, "--dns", o.dns_provider.value_or("exec"), o.dns_credentials, why, hook_env, sources)
               : nullptr;
  if (fallback && !main) return nullptr;
  if (o.dns_zones.empty()) return main;
  std::vector<ZonedProvider> zones;
  for (const auto& z : o.dns_zones) {
    std::unique_ptr<DnsProvider> p = one_provider(o, "--dns-zone " + z.zone, z.provider, z.credentials, why, hook_env, sources);
    if (!p) return nullptr;
    zones.push_back(ZonedProvider{z.zone, z.provider, std::move(p)});
  }
  return zone_router(std::move(zones), std::move(main));
}

Obtained obtain_certificate(const IssueOptions& options, const Credentials& credentials) {
  Issuance issuance(options, credentials);
  return issuance.run();
}

void account_facts(const std::string& dir, const IssueOptions& options, Credentials& credentials) {
  struct stat st {};
  credentials.shared_account = options.account_key.has_value();
  credentials.account_key_stored = stat(options.account_key.value_or(dir + "/account.key").c_str(), &st) == 0;
  if (credentials.shared_account) {
    credentials.account_exists = false;
    return;
  }
  std::string why;
  const auto kept = read_settings(dir, why);
  credentials.account_exists =
      credentials.account_key_stored && (!kept || kept->directory_url == options.directory_url);
}

std::string choose_account(const std::string& dir, IssueOptions& options) {
  const std::string key = account_key_for(dir, options.account_dir, options.directory_url, options.email);
  if (key.empty()) return "";
  const std::string store = options.account_dir ? absolute_path(*options.account_dir) : default_account_dir(dir);
  if (needs_json_escape(key)) return "account key " + key + ": a path with quotes, backslashes or control characters";
  if (const std::string why = account_store_problem(store, key); !why.empty()) return "account store " + why;
  options.account_key = key;
  options.account_dir = store;
  return "";
}

namespace {

// Renewal information that issue does not ask for: only a window kept in
// renewal.json counts, else the lifetime rule.
class NotAsked : public RenewalInfoSource {
 public:
  RenewalAnswer ask(const CertificateFacts&) override { return RenewalAnswer{}; }
};

// The certificate in dir when it is one for the names of options, from
// the authority remembered there, and not due for renewal: then there is
// nothing to order.
std::optional<CertificateFacts> kept_certificate(const std::string& dir, const IssueOptions& options,
                                                 const std::optional<IssueOptions>& kept) {
  if (!kept || kept->directory_url != options.directory_url) return std::nullopt;
  std::string why;
  auto current = read_stored_certificate(dir, why);
  if (!current || !same_names(current->names, options.domains)) return std::nullopt;
  RenewalState state;
  if (auto s = read_renewal_state(dir, why)) state = *s;
  NotAsked source;
  const Decision d = decide(*current, DueRules{}, wall_now(), state, source, [] { return 0.0; });
  if (d.due || revocation_of(state, *current)) return std::nullopt;
  return current;
}

// issue's --json document: the library's status, the run's outcome and,
// when dir holds the certificate for the run's names (stored now, or kept
// as not due), where it is, its names and its end.
void print_document(const std::string& outcome, const std::string& dir, const std::optional<CertificateFacts>& held) {
  JsonValue status;
  JsonWriter w;
  w.begin_document();
  if (parse_json(acme_status(), status)) w.members_of(status);
  w.key("outcome").string(outcome);
  if (held) {
    const std::string where = absolute_path(dir);
    w.key("storage").string(where);
    w.key("certificate_file").string(where + "/certificate.pem").key("private_key_file").string(where + "/private.key");
    w.strings("names", held->names).key("not_after").string(utc_seconds(held->not_after));
  }
  std::printf("%s\n", w.end_object().text().c_str());
}

// Prints the failure of a run that ordered nothing, like any other.
int refuse(const IssueOptions& options, const std::string& why, int status) {
  acme_set_error("%s", why.c_str());
  error_line("%s", acme_last_error());
  if (options.json) print_document("failed", "", std::nullopt);
  return status;
}

}  // namespace

// A provider that does not exist, or that reads credentials when no
// --dns-credentials is given, is a mistake of the command line: "" or why.
std::string provider_usage_problem(const IssueOptions& o) {
  // Each provider asked for, with its credentials file and where it was asked for.
  std::vector<std::tuple<std::string, std::string, bool>> asked;  // option, provider, credentials given
  if (o.dns_provider) asked.emplace_back("--dns", *o.dns_provider, o.dns_credentials.has_value());
  for (const auto& z : o.dns_zones) asked.emplace_back("--dns-zone " + z.zone, z.provider, z.credentials.has_value());
  for (const auto& [option, name, given] : asked) {
    const ProviderInfo* info = find_provider(name);
    if (!info) return option + ": unknown provider \"" + printable(name) + "\" (qvacme dns-providers lists them)";
    if (name == "exec" && o.dns_hook.empty() && !given)
      return option + " exec needs --dns-hook PROGRAM (or EXEC_PATH in " +
             (option == "--dns" ? "--dns-credentials FILE)" : "its credentials file)");
    // Under systemd the credentials may all come from $CREDENTIALS_DIRECTORY.
    if (given || name == "exec" || !credentials_directory().empty()) continue;
    std::string required;
    for (const auto& c : info->credentials)
      if (c.required) required += (required.empty() ? "" : ", ") + std::string(c.name);
    if (required.empty()) continue;
    return option == "--dns" ? "--dns " + name + " needs --dns-credentials FILE (a file with " + required + ")"
                             : option + "=" + name + " needs :FILE, a credentials file with " + required;
  }
  return "";
}

std::string packaged_storage_of(const std::vector<std::string>& domains) {
  std::string first = lower_case(domains.front());
  if (first.rfind("*.", 0) == 0) first.erase(0, 2);
  return std::string(kPackagedStorageRoot) + "/" + first;
}

IssueOptions with_default_storage(const IssueOptions& given) {
  IssueOptions o = given;
  if (o.storage_dir || o.domains.empty()) return o;
  if (geteuid() == 0) {
    o.storage_dir = packaged_storage_of(o.domains);
    progress(o.quiet, "no --storage: storing in %s, where the packaged timer renews it", printable(*o.storage_dir).c_str());
    return o;
  }
  const std::string here = absolute_path(".");
  warning("no --storage: storing in the working directory %s; the packaged timer renews only %s, so renew this one "
          "with qvacme renew --storage %s",
          printable(here).c_str(), kPackagedStorageRoot, printable(here).c_str());
  return o;
}

int run_issue(const IssueOptions& given) {
  IssueOptions options = with_default_storage(given);
  Credentials credentials;
  if (const std::string why = provider_usage_problem(options); !why.empty()) {
    error_line("%s", why.c_str());
    emit_line(Priority::kError, "Run 'qvacme --help' for usage.");
    return 2;
  }
  if (options.eab_hmac_key_file) {
    std::string why;
    credentials.eab_hmac_key = read_mac_key(*options.eab_hmac_key_file, why);
    if (credentials.eab_hmac_key.empty()) {
      error_line("--eab-hmac-key-file %s", why.c_str());
      emit_line(Priority::kError, "Run 'qvacme --help' for usage.");
      return 2;
    }
  }
  {
    // The service's environment file reaches a run by hand too.
    std::string why;
    const auto vars = hook_variables(system_environment_file(), options.hook_env, why);
    if (!vars) return refuse(options, why + "; nothing was ordered", 1);
    credentials.hook_env = *vars;
  }
  // Whatever this run would start must be a program no one else can change.
  if (const std::string why = untrusted_hooks(options); !why.empty())
    return refuse(options, why + "; nothing was ordered", 1);
  const std::string dir = storage_of(options);
  // A certificate is never ordered into a directory that cannot keep it, or
  // that someone else could change under us.
  std::vector<std::string> made;  // by this run, for nothing left behind on failure
  if (const std::string why = ready_storage_dir(dir, &made); !why.empty())
    return refuse(options, "storage directory " + why + "; nothing was ordered", 1);
  // Another run at work on this directory would replace the pair under us.
  StorageLock lock;
  switch (lock.acquire(dir)) {
    case StorageLock::Result::kHeld: break;
    case StorageLock::Result::kBusy: return refuse(options, lock.busy_text(), 1);
    case StorageLock::Result::kUnavailable:
      return refuse(options, "cannot lock the storage directory: " + lock.why() + "; nothing was ordered", 1);
  }
  if (const std::string why = choose_account(dir, options); !why.empty()) {
    remove_made_dirs(made, kLockFile, kRecordLockDir);
    return refuse(options, why + "; nothing was ordered", 1);
  }
  std::string why;
  const std::optional<IssueOptions> kept = read_settings(dir, why);
  // Terms agreed to once at this authority stay agreed to.
  if (kept && kept->agree_tos && kept->directory_url == options.directory_url) options.agree_tos = true;
  if (const auto current = kept_certificate(dir, options, kept)) {
    // What was given now is what renew goes on with.
    if (const std::string problem = write_settings(dir, options); !problem.empty())
      warning("settings not updated: %s", problem.c_str());
    progress(options.quiet,
             "%s already holds a certificate for these names, valid until %s; renew --force orders a new one",
             dir.c_str(), utc_minutes(current->not_after).c_str());
    // A changed --email reaches the account even when nothing is ordered.
    account_facts(dir, options, credentials);
    if (options.email && !options.email->empty() && kept->email != options.email && credentials.account_exists &&
        !credentials.shared_account) {
      std::string problem = "the account's contact was not changed: ";
      if (init_library(options) != 0)
        problem += acme_last_error();
      else
        problem = sync_contact(*options.email, options.quiet);
      if (!problem.empty()) std::fprintf(stderr, "qvacme: warning: %s\n", problem.c_str());
    }
    if (options.json) print_document("not due", dir, current);
    return 0;
  }
  account_facts(dir, options, credentials);
  // The directory's history starts with its first certificate.
  CertificateEvent event;
  event.outcome = "issued";
  if (const auto before = read_stored_certificate(dir, why)) event.old_serial = before->serial;
  // The library's waits end at a stop signal too.
  const StopSignals signals(acme_cancel);
  const Obtained got = obtain_certificate(options, credentials);
  bool ok = got == Obtained::kStored;
  if (ok) {
    if (const std::string problem = write_settings(dir, options); !problem.empty()) {
      acme_set_error("certificate stored, but its settings for qvacme renew are not: %s", problem.c_str());
      ok = false;
    }
  }
  if (ok) {
    if (const std::string unkept = record_issued(dir, wall_now()); !unkept.empty())
      std::fprintf(stderr, "qvacme: warning: renewal record not kept: %s\n", unkept.c_str());
  }
  if (ok && options.deploy_hook) {
    const std::string problem = run_deploy_hook(*options.deploy_hook, dir, options.domains, options.hook_timeout,
                                                credentials.hook_env);
    // Kept as after a renewal, so the next renew runs a failed one again.
    const std::string unkept = keep_deploy_pending(dir, !problem.empty());
    event.deploy = problem.empty() ? "ok" : "failed";
    if (!problem.empty()) {
      acme_set_error("certificate stored, but %s; %s", problem.c_str(),
                     unkept.empty() ? "qvacme renew runs it again"
                                    : ("qvacme renew will not run it again: " + unkept).c_str());
      ok = false;
    } else if (!unkept.empty()) {
      warning("renewal record not kept: %s", unkept.c_str());
    }
  }
  std::optional<CertificateFacts> stored;
  if (got == Obtained::kStored) {
    event.time = wall_now();
    event.reason = "ordered with qvacme issue";
    stored = read_stored_certificate(dir, why);
    if (stored) {
      event.new_serial = stored->serial;
      event.not_after = stored->not_after;
    }
    if (const std::string unkept = append_event(dir, event, true); !unkept.empty())
      warning("event not kept: %s", printable(unkept).c_str());
  }
  if (!ok) {
    const char* error = acme_last_error();
    error_line("%s", *error ? error : "failed");
  }
  // Nothing stored: the directories this run made go again, unless they
  // hold something (a certificate saved on failure, a key), while the
  // lock is still ours.
  if (got != Obtained::kStored) remove_made_dirs(made, kLockFile, kRecordLockDir);
  if (options.json) print_document(ok ? "issued" : "failed", dir, stored);
  if (got == Obtained::kTermsNotAgreed) return 2;
  return ok ? 0 : 1;
}

}  // namespace qvacme
