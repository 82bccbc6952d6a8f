// SPDX-License-Identifier: Apache-2.0
// The DNS providers: each one publishes and removes challenge TXT values
// at one kind of DNS service, behind the same small interface. A provider
// is made from its credentials and the run's limits; it adds its value
// beside the record's other values and removes only its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/check_list.h"
#include "shared/options.h"
#include "shared/text.h"

namespace qvacme {

// NAME -> secret, as read from a credentials file. The values are wiped
// (overwritten, then freed) when the map is cleared or destroyed; moving
// keeps them in one place. Never print a value.
class Secrets {
 public:
  Secrets() = default;
  ~Secrets() { wipe(); }
  Secrets(Secrets&& other) noexcept : values_(std::move(other.values_)) { other.values_.clear(); }
  Secrets& operator=(Secrets&& other) noexcept;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  void set(const std::string& name, std::string value);
  // The value of name, or nullptr when it is not set.
  const std::string* find(const std::string& name) const;
  // The value of name, or fallback when it is not set or empty.
  std::string get(const std::string& name, const std::string& fallback = "") const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;
  void wipe();

  // text with each value held here put as <NAME>, wherever it stands as it
  // is or as JSON writes it in a string; longer values first, so one that
  // holds another goes whole. For every text made from a peer's answer.
  // In an XML document (xml) the values may stand escaped as XML writes
  // them, and the mark is written &lt;NAME&gt;, so the document stays one
  // that an XML reader takes and the words it reads say <NAME>.
  std::string redacted(std::string text, bool xml = false) const;
  // A copy of the values whose names secret_credential marks.
  Secrets secret_part() const;

 private:
  std::map<std::string, std::string> values_;
};

// Whether a credential's value is a secret, never to be shown or stored:
// a name that ends in _TOKEN, _PASSWORD, _SECRET, _API_KEY or
// _SECRET_ACCESS_KEY, whichever provider reads it (or none).
bool secret_credential(const std::string& name);

// What every provider gets besides its credentials.
struct ProviderLimits {
  int timeout_seconds = 120;         // one present or cleanup call (--hook-timeout)
  std::optional<std::string> ca_file;  // trust anchors for HTTPS APIs instead of the system's (--ca-file)
  std::vector<std::string> resolvers;  // "a.b.c.d[:port]" for the provider's own lookups (--resolver)
  int dns_port = 53;                   // port of authoritative servers (--dns-port)
  std::vector<std::string> hook_env;   // NAME=VALUE for a program's environment (--hook-env)
  // The provider's secret credentials, for Secrets::redacted; make_provider sets it.
  std::shared_ptr<const Secrets> secrets;
};

// One DNS service. Names are fully qualified, without the final dot
// ("_acme-challenge.example.org"). Each call is one line of reason on
// failure, "" on success; it never names a secret. Every wait inside ends
// at a stop signal that comes during the call (shared/stop.h: compare
// stop_count() with its value when the call began; the cleanup after a stop
// must still run) and after limits.timeout_seconds.
class DnsProvider {
 public:
  virtual ~DnsProvider() = default;
  // Adds value to the TXT record at name, keeping every other value there.
  // Presenting a value that is there already succeeds.
  virtual std::string present(const std::string& name, const std::string& value) = 0;
  // Removes value from the TXT record at name, only that value; a value
  // that is not there succeeds.
  virtual std::string cleanup(const std::string& name, const std::string& value) = 0;

  // After a present() that failed: whether something may have been
  // published all the same, so that cleanup() is called for it.
  virtual bool needs_cleanup(const std::string& name, const std::string& value) const {
    (void)name, (void)value;
    return true;
  }

  enum class Live { kUnknown, kYes, kNo };
  // Whether the service says the change of present() is live; kUnknown
  // where it cannot say (the propagation check decides then). why is set
  // for kNo when the service gave a reason.
  virtual Live is_live(const std::string& name, const std::string& value, std::string& why) {
    (void)name, (void)value, (void)why;
    return Live::kUnknown;
  }
  // How long one present or cleanup call may take, when the provider needs
  // longer than the limit it was given; 0: that limit.
  virtual int timeout_seconds() const { return 0; }
  // How it reaches the service, for qvacme check when that is worth saying
  // ("TSIG key NAME (hmac-sha256)", "no TSIG key: ..."); "" otherwise.
  // Never a secret.
  virtual std::string describe() const { return ""; }
};

// A credential a provider reads from the credentials file.
struct CredentialSpec {
  const char* name;         // "RFC2136_TSIG_SECRET"
  bool required;            // the provider cannot be made without it
  const char* description;  // one line, for qvacme dns-providers
};

struct ProviderInfo {
  const char* name;     // the --dns argument
  const char* summary;  // one line
  std::vector<CredentialSpec> credentials;
  // Makes the provider from credentials that hold every required one
  // (make_provider checks that first); they are moved into it (and wiped
  // with it). nullptr with why ("rfc2136: RFC2136_SERVER ... is not
  // IP[:PORT]") when they do not do. Nothing is sent over the network here.
  std::unique_ptr<DnsProvider> (*make)(Secrets credentials, const ProviderLimits& limits, std::string& why);
  // Loads the shared libraries the provider calls (load_libcurl), before
  // make: "" or why ("cannot load libcurl.so.4: ..."). nullptr: it calls
  // none.
  const std::string& (*load_libraries)();
  // More lines for qvacme dns-providers, each indented by four spaces (the
  // services a provider reaches through another program); nullptr: none.
  std::string (*more_text)() = nullptr;
};

// Reads a credentials file of NAME=VALUE lines (blank lines and lines
// starting with # skipped, white space around the name and the value
// dropped, a value may be quoted with " or ') into out. The file must be
// a secret file (storage/files.h read_secret_file). False with why ("FILE:
// line 3: not NAME=VALUE", never a value) otherwise.
bool load_credentials(const std::string& path, Secrets& out, std::string& why);
// The same for text already read; where names the file in why.
bool parse_credentials(std::string& text, const std::string& where, Secrets& out, std::string& why);

// The files a credentials file names that a provider would read or run
// (DNS_CA_FILE, and EXEC_PATH for exec), judged as untrusted_path judges
// them: a "dns credentials" problem line for each that is not to be
// trusted. Nothing when the file cannot be read (check_local says so).
void check_provider_files(const IssueOptions& settings, CheckList& out);

// Held around each present and cleanup of one record name, so two runs
// that change the same record take turns (a read-modify-write of the
// record set would otherwise lose one of the values). The lock is a file
// named after the record in dir, which the runs share: made 0700 when
// missing, and refused unless it is ours alone (ready_private_dir), so no
// one else can take a lock's name first.
class RecordNameLock {
 public:
  // Waits for the lock, at most timeout_seconds and until a stop signal
  // that comes meanwhile (one that came before does not end the wait).
  // held() false with why() set when it did not get it.
  RecordNameLock(const std::string& dir, const std::string& record_name, int timeout_seconds);
  ~RecordNameLock();
  RecordNameLock(const RecordNameLock&) = delete;
  RecordNameLock& operator=(const RecordNameLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

// Every provider, in the order qvacme dns-providers lists them.
const std::vector<const ProviderInfo*>& all_providers();
// The provider called name, or nullptr.
const ProviderInfo* find_provider(const std::string& name);

// Why credentials do not suffice for info ("powerdns: POWERDNS_API_KEY
// is missing from the credentials file"), or "". Names that info does not
// know are refused before, by provider_credentials (credentials.h).
std::string missing_credentials(const ProviderInfo& info, const Secrets& credentials);

// The provider of info, made from credentials; nullptr with why when a
// required one is missing (missing_credentials), a library it calls cannot
// be loaded ("cloudflare: cannot load libcurl.so.4: ...") or info.make
// refuses them. Every reason it gives, here and from its calls, is without
// the secret credentials' values (Secrets::redacted).
std::unique_ptr<DnsProvider> make_provider(const ProviderInfo& info, Secrets credentials,
                                           const ProviderLimits& limits, std::string& why);

// One file each under dns/providers/.
const ProviderInfo& exec_provider();
const ProviderInfo& rfc2136_provider();
const ProviderInfo& powerdns_provider();
const ProviderInfo& cloudflare_provider();
const ProviderInfo& route53_provider();
const ProviderInfo& acme_dns_provider();
const ProviderInfo& httpreq_provider();
const ProviderInfo& lexicon_provider();

// The TXT values of a record after adding (or removing) value: others kept
// in their order, value once at the end (or nowhere). For services whose
// API replaces the whole record set.
std::vector<std::string> with_value(std::vector<std::string> values, const std::string& value);
std::vector<std::string> without_value(std::vector<std::string> values, const std::string& value);

}  // namespace qvacme
