// SPDX-License-Identifier: Apache-2.0
#include "storage/mounts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "storage/files.h"

namespace qvacme {
namespace {

// The kernel writes space, tab, newline and backslash in paths as \ooo.
std::string unescape_octal(const std::string& s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of NAME= among comma-separated options, or nullopt; a bare
// NAME gives "".
std::optional<std::string> option_value(const std::string& options, const std::string& name) {
  std::istringstream in(options);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == name) return std::string();
    if (item.compare(0, name.size() + 1, name + "=") == 0) return item.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool under(const std::string& path, const std::string& mount_point) {
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

}  // namespace

std::optional<MountEntry> parse_mount_line(const std::string& line) {
  // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  // Three fields after the separator; the source may be "none" but is never empty.
  if (dash + 3 >= fields.size()) return std::nullopt;
  if (fields[4][0] != '/') return std::nullopt;
  MountEntry e;
  e.mount_point = unescape_octal(fields[4]);
  e.mount_options = fields[5];
  e.fs_type = fields[dash + 1];
  e.source = unescape_octal(fields[dash + 2]);
  e.super_options = fields[dash + 3];
  return e;
}

std::optional<MountEntry> mount_holding(const std::string& mountinfo, const std::string& path) {
  std::optional<MountEntry> best;
  std::istringstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    auto e = parse_mount_line(line);
    if (!e || !under(path, e->mount_point)) continue;
    if (!best || e->mount_point.size() >= best->mount_point.size()) best = std::move(e);
  }
  return best;
}

std::string host_local_lock(const MountEntry& mount) {
  if (mount.fs_type != "nfs" && mount.fs_type != "nfs4") return "";
  for (const std::string* options : {&mount.super_options, &mount.mount_options}) {
    if (option_value(*options, "nolock")) return "NFS mount of " + mount.source + " with nolock";
    if (const auto v = option_value(*options, "local_lock"); v && (*v == "all" || *v == "posix"))
      return "NFS mount of " + mount.source + " with local_lock=" + *v;
  }
  return "";
}

std::string lock_span_warning(const std::string& dir) {
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return "";
  std::string why;
  const auto mountinfo = read_whole("/proc/self/mountinfo", why, 16 << 20);
  if (!mountinfo) return "";
  const auto mount = mount_holding(*mountinfo, resolved);
  if (!mount) return "";
  const std::string local = host_local_lock(*mount);
  if (local.empty()) return "";
  return dir + " is on an " + local + " at " + mount->mount_point +
         ": its lock does not span hosts, so runs on two machines may renew one certificate at once";
}

bool lost_lock_errno(int e) { return e == EIO || e == ENOLCK; }

}  // namespace qvacme
