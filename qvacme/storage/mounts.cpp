// SPDX-License-Identifier: Apache-2.0
#include "storage/mounts.h"

#include <limits.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "shared/text.h"
#include "storage/files.h"

namespace qvacme {
namespace {

bool octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool under(const std::string& dir, const std::string& mount_point) {
  if (mount_point == "/") return !dir.empty() && dir[0] == '/';
  return dir.compare(0, mount_point.size(), mount_point) == 0 &&
         (dir.size() == mount_point.size() || dir[mount_point.size()] == '/');
}

// The option of a comma-separated list that makes NFS locks host-local.
std::string local_lock_option(const std::string& options) {
  std::stringstream in(options);
  for (std::string o; std::getline(in, o, ',');)
    if (o == "nolock" || o == "local_lock=posix" || o == "local_lock=all") return o;
  return "";
}

}  // namespace

std::string host_local_lock(const std::string& mountinfo, const std::string& dir) {
  std::stringstream lines(mountinfo);
  std::string best_point, best_type, best_source, best_options;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    std::stringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    const std::string point = unescape(f[4]);
    // The last mount of a point hides the ones before it: >= keeps it.
    if (!under(dir, point) || (found && point.size() < best_point.size())) continue;
    found = true;
    best_point = point;
    best_type = f[dash + 1];
    best_source = unescape(f[dash + 2]);
    best_options = f[5] + "," + (dash + 3 < f.size() ? f[dash + 3] : "");
  }
  if (!found || best_type.rfind("nfs", 0) != 0) return "";
  const std::string option = local_lock_option(best_options);
  if (option.empty()) return "";
  return printable(dir) + " is on an NFS mount (" + printable(best_source) + " at " + printable(best_point) +
         ") with " + option + ": its lock does not exclude other hosts";
}

std::string host_local_lock(const std::string& dir) {
  std::string why;
  const std::optional<std::string> table = read_whole("/proc/self/mountinfo", why, size_t{16} << 20);
  if (!table) return "";
  char resolved[PATH_MAX];
  const std::string real = realpath(dir.c_str(), resolved) ? std::string(resolved) : absolute_path(dir);
  return host_local_lock(*table, real);
}

}  // namespace qvacme
