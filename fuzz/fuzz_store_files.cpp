// SPDX-License-Identifier: Apache-2.0
// The files qvacme reads about its store: /proc/self/mountinfo (first byte
// even), judged for directories on and off its mounts, and the remembered
// store setting (odd). A lock judged host-local names the directory and an
// NFS mount; a setting read has a store URL, and a refusal is one line of
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/options.h"
#include "storage/fleet_setting.h"
#include "storage/mounts.h"
#include "utf8_check.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_line(const std::string& text) { check(qvfuzz::valid_utf8(text) && qvfuzz::one_line(text)); }

void mountinfo(const std::string& text) {
  for (const char* dir : {"/", "/srv/qvacme", "/srv/qvacme/certs", "/home/a b"}) {
    const std::string why = qvacme::host_local_lock(text, dir);
    if (why.empty()) continue;
    check_line(why);
    check(why.rfind(std::string(dir) + " is on an NFS mount (", 0) == 0);
    check(why.find(": its lock does not exclude other hosts") != std::string::npos);
  }
}

void setting(const std::string& text) {
  qvacme::StoreOptions read;
  std::string why;
  if (!qvacme::read_store_setting(text, "store", read, why)) {
    check_line(why);
    check(why.rfind("store: ", 0) == 0);
    return;
  }
  check(read.url && qvacme::is_store_url(*read.url));
  for (const auto* v : {&read.url, &read.credentials, &read.fleet_key})
    check(!*v || (!(*v)->empty() && (*v)->find('\n') == std::string::npos));
  // What was read is written back as a file that reads the same.
  qvacme::StoreOptions again;
  check(qvacme::read_store_setting(qvacme::remembered_store_text(read), "store", again, why));
  check(again.url == read.url && again.credentials == read.credentials && again.fleet_key == read.fleet_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    mountinfo(body);
  else
    setting(body);
  return 0;
}
