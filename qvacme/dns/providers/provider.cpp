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

#include "shared/stop.h"
#include "storage/files.h"

namespace qvacme {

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
         " missing from the credentials file (--dns-credentials)";
}

std::unique_ptr<DnsProvider> make_provider(const ProviderInfo& info, Secrets credentials,
                                           const ProviderLimits& limits, std::string& why) {
  if (why = missing_credentials(info, credentials); !why.empty()) return nullptr;
  if (info.load_libraries) {
    if (const std::string& failed = info.load_libraries(); !failed.empty()) {
      why = std::string(info.name) + ": " + failed;
      return nullptr;
    }
  }
  return info.make(std::move(credentials), limits, why);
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

// A directory of our own for the lock files: $XDG_RUNTIME_DIR is one, a
// directory under /tmp is made 0700 and checked.
std::string lock_dir(std::string& why) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/' && untrusted_directory(run).empty())
    return run;
  const std::string dir = "/tmp/qvacme-" + std::to_string(static_cast<unsigned long>(geteuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = dir + ": cannot be created: " + std::strerror(errno);
    return "";
  }
  why = untrusted_directory(dir);
  return why.empty() ? dir : "";
}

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

RecordNameLock::RecordNameLock(const std::string& record_name, int timeout_seconds) {
  const std::string dir = lock_dir(why_);
  if (dir.empty()) {
    why_ = "cannot lock the record " + record_name + ": " + why_;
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
  };
  return all;
}

const ProviderInfo* find_provider(const std::string& name) {
  for (const ProviderInfo* p : all_providers())
    if (name == p->name) return p;
  return nullptr;
}

}  // namespace qvacme
