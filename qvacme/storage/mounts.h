// SPDX-License-Identifier: Apache-2.0
// Whether the record lock on a storage directory holds across machines: an
// NFS mount made with local_lock=all|posix (or nolock, which the kernel shows
// as local_lock=all) keeps POSIX locks on the client, so two hosts sharing
// the export both "hold" DIR/qvacme.lock without a word.
#pragma once

#include <optional>
#include <string>

namespace qvacme {

// One line of /proc/self/mountinfo, as far as qvacme reads it.
struct MountEntry {
  std::string mount_point;    // with the kernel's octal escapes (\040 ...) undone
  std::string fs_type;        // "nfs4", "ext4", "fuse.sshfs"
  std::string source;         // "server:/export", "/dev/sda1"
  std::string mount_options;  // per-mount options ("rw,relatime")
  std::string super_options;  // per-superblock options ("rw,vers=4.2,local_lock=none,...")
};

// The entry of one mountinfo line, or nullopt for a line that is not one
// (too few fields, no "-" separator after the optional fields).
std::optional<MountEntry> parse_mount_line(const std::string& line);

// The entry among the lines of mountinfo text whose mount point holds path
// (absolute, without links): the longest mount point that is path or a
// directory above it, the later line on a tie (a mount stacked on top).
std::optional<MountEntry> mount_holding(const std::string& mountinfo, const std::string& path);

// Why a record lock on this mount holds on this host only, or "": an NFS
// mount (nfs, nfs4) whose options say local_lock=all or local_lock=posix,
// or nolock. "NFS mount SERVER... with local_lock=posix".
std::string host_local_lock(const MountEntry& mount);

// The warning for the storage below dir, or "": reads /proc/self/mountinfo
// and the directory's resolved path. "DIR is on an NFS mount of /srv with
// local_lock=all: its lock does not span hosts; ...". Nothing when either
// cannot be read: a missing /proc is no reason to refuse a run.
std::string lock_span_warning(const std::string& dir);

// True for the errors a write under the record lock gets once an NFS
// client lost the lock (EIO after a lease expiry, ENOLCK): the run must
// stop as if another host held it.
bool lost_lock_errno(int e);

}  // namespace qvacme
