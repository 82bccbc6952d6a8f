// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/zones.h"

#include <algorithm>

#include "shared/text.h"

namespace qvacme {
namespace {

class ZoneRouter : public DnsProvider {
 public:
  ZoneRouter(std::vector<ZonedProvider> zones, std::unique_ptr<DnsProvider> fallback)
      : zones_(std::move(zones)), fallback_(std::move(fallback)) {}

  std::string present(const std::string& name, const std::string& value) override {
    DnsProvider* p = provider_of(name);
    return p ? p->present(name, value) : "no DNS provider for " + name + ": no --dns-zone holds it, and no --dns or --dns-hook is given";
  }
  std::string cleanup(const std::string& name, const std::string& value) override {
    DnsProvider* p = provider_of(name);
    return p ? p->cleanup(name, value) : "";
  }
  bool needs_cleanup(const std::string& name, const std::string& value) const override {
    const DnsProvider* p = provider_of(name);
    return p && p->needs_cleanup(name, value);
  }
  Live is_live(const std::string& name, const std::string& value, std::string& why) override {
    DnsProvider* p = provider_of(name);
    return p ? p->is_live(name, value, why) : Live::kUnknown;
  }
  // Whichever provider a call goes to, the longest limit covers it.
  int timeout_seconds() const override {
    int longest = fallback_ ? fallback_->timeout_seconds() : 0;
    for (const auto& z : zones_) longest = std::max(longest, z.provider->timeout_seconds());
    return longest;
  }
  std::string describe() const override {
    std::string out = fallback_ ? fallback_->describe() : "";
    for (const auto& z : zones_) {
      const std::string how = z.provider->describe();
      out += (out.empty() ? "" : "; ") + z.zone + ": " + z.name + (how.empty() ? "" : ", " + how);
    }
    return out;
  }

 private:
  DnsProvider* provider_of(const std::string& name) const {
    const std::string n = lower_case(name);
    const ZonedProvider* best = nullptr;
    for (const auto& z : zones_) {
      const size_t k = z.zone.size();
      const bool holds = n == z.zone || (n.size() > k && n.compare(n.size() - k, k, z.zone) == 0 && n[n.size() - k - 1] == '.');
      if (holds && (!best || k > best->zone.size())) best = &z;
    }
    return best ? best->provider.get() : fallback_.get();
  }

  std::vector<ZonedProvider> zones_;
  std::unique_ptr<DnsProvider> fallback_;
};

}  // namespace

std::unique_ptr<DnsProvider> zone_router(std::vector<ZonedProvider> zones, std::unique_ptr<DnsProvider> fallback) {
  return std::make_unique<ZoneRouter>(std::move(zones), std::move(fallback));
}

}  // namespace qvacme
