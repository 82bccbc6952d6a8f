// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/provider.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "dns/hook.h"
#include "dns/providers/credentials.h"
#include "shared/stop.h"
#include "storage/files.h"

namespace qvacme {

void check_provider_files(const IssueOptions& o, CheckList& out) {
  Secrets credentials;
  std::string why;
  const ProviderInfo* info = find_provider(o.dns_provider.value_or("exec"));
  if (!info || !provider_credentials(*info, o.dns_credentials, credentials, why)) return;
  const std::string ca = credentials.get("DNS_CA_FILE");
  if (!ca.empty())
    if (why = untrusted_path(ca, PathUse::kFile); !why.empty()) out.problem("dns credentials", "DNS_CA_FILE " + why);
  const std::string program = credentials.get("EXEC_PATH");
  if (o.dns_hook.empty() && o.dns_provider.value_or("exec") == "exec" && !program.empty())
    if (const ProgramCheck c = check_program(program); !c.problem.empty()) out.problem("dns hook", c.problem);
}

std::string missing_credentials(const ProviderInfo& info, const Secrets& credentials) {
  std::string missing;
  size_t count = 0;
  for (const auto& c : info.credentials) {
    if (!c.required || !credentials.get(c.name).empty()) continue;
    missing += (missing.empty() ? "" : ", ") + std::string(c.name);
    ++count;
  }
  if (!count) return "";
  return std::string(info.name) + ": " + missing + (count == 1 ? " is" : " are") +
         " missing from the credentials file (--dns-credentials)" +
         (credentials_directory().empty() ? "" : " and from $CREDENTIALS_DIRECTORY");
}

namespace {

// Each reason of the provider inside, without the secrets' values: an API
// may echo a request's headers in its error, and reasons reach stderr,
// events.log and renewal.json.
class RedactingProvider : public DnsProvider {
 public:
  RedactingProvider(std::unique_ptr<DnsProvider> inner, std::shared_ptr<const Secrets> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  std::string present(const std::string& name, const std::string& value) override {
    return secrets_->redacted(inner_->present(name, value));
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    return secrets_->redacted(inner_->cleanup(name, value));
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    return inner_->needs_cleanup(name, value);
  }
  Live is_live(const std::string& name, const std::string& value, std::string& why) override {
    const Live live = inner_->is_live(name, value, why);
    why = secrets_->redacted(why);
    return live;
  }
  int timeout_seconds() const override { return inner_->timeout_seconds(); }
  std::string describe() const override { return secrets_->redacted(inner_->describe()); }

 private:
  std::unique_ptr<DnsProvider> inner_;
  std::shared_ptr<const Secrets> secrets_;
};

}  // namespace

std::unique_ptr<DnsProvider> make_provider(const ProviderInfo& info, Secrets credentials,
                                           const ProviderLimits& limits, std::string& why) {
  if (why = missing_credentials(info, credentials); !why.empty()) return nullptr;
  // Whoever could change the roots could read the API token on its way.
  if (limits.ca_file)
    if (why = untrusted_path(*limits.ca_file, PathUse::kFile); !why.empty()) {
      why = "DNS_CA_FILE " + why;
      return nullptr;
    }
  if (info.load_libraries) {
    if (const std::string& failed = info.load_libraries(); !failed.empty()) {
      why = std::string(info.name) + ": " + failed;
      return nullptr;
    }
  }
  ProviderLimits with_secrets = limits;
  with_secrets.secrets = std::make_shared<const Secrets>(credentials.secret_part());
  std::unique_ptr<DnsProvider> made = info.make(std::move(credentials), with_secrets, why);
  if (!made) {
    why = with_secrets.secrets->redacted(why);
    return nullptr;
  }
  return std::make_unique<RedactingProvider>(std::move(made), with_secrets.secrets);
}

std::vector<std::string> with_value(std::vector<std::string> values, const std::string& value) {
  if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
  return values;
}

std::vector<std::string> without_value(std::vector<std::string> values, const std::string& value) {
  values.erase(std::remove(values.begin(), values.end(), value), values.end());
  return values;
}

namespace {

// The record name as a file name: lower case, only [a-z0-9.-_], anything
// else as %XX.
std::string lock_file_name(const std::string& record) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "dns-";
  for (const unsigned char c : record) {
    const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_' || (l == '.' && !out.empty()))
      out += l;
    else
      out += {'%', hex[c >> 4], hex[c & 15]};
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out + ".lock";
}

}  // namespace

RecordNameLock::RecordNameLock(const std::string& dir, const std::string& record_name, int timeout_seconds) {
  if (std::string why = ready_private_dir(dir); !why.empty()) {
    why_ = "cannot lock the record " + record_name + ": " + why;
    return;
  }
  const std::string path = dir + "/" + lock_file_name(record_name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why_ = "cannot lock the record " + record_name + ": " + path + ": " + std::strerror(errno);
    return;
  }
  const auto give_up = Clock::now() + std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 120);
  // Only a stop that comes while we wait ends the wait: the cleanup after a
  // stop still gets its turn, under the time limit.
  const unsigned stops_before = stop_count();
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      why_ = "cannot lock the record " + record_name + ": " + path + ": " + std::strerror(errno);
      break;
    }
    if (stop_count() != stops_before) {
      why_ = "interrupted by signal " + std::to_string(stop_signal()) + " while waiting for the record " +
             record_name + ", which another run is changing";
      break;
    }
    if (Clock::now() >= give_up) {
      why_ = "the record " + record_name + " is being changed by another run still, after " +
             std::to_string(timeout_seconds) + " s";
      break;
    }
    // flock cannot wait on the stop pipe: short pauses instead (one that
    // a stop cuts short ends the wait above).
    wait_for_wakeup(-1, std::chrono::milliseconds(50));
  }
  close(fd);
}

RecordNameLock::~RecordNameLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

const std::vector<const ProviderInfo*>& all_providers() {
  // Add a provider here, and its file to qvacme/CMakeLists.txt.
  static const std::vector<const ProviderInfo*> all = {
      &exec_provider(),
      &rfc2136_provider(),
      &powerdns_provider(),
      &cloudflare_provider(),
      &route53_provider(),
      &acme_dns_provider(),
      &httpreq_provider(),
      &lexicon_provider(),
  };
  return all;
}

const ProviderInfo* find_provider(const std::string& name) {
  for (const ProviderInfo* p : all_providers())
    if (name == p->name) return p;
  return nullptr;
}

}  // namespace qvacme
