// SPDX-License-Identifier: Apache-2.0
// Whether the storage lock (an fcntl record lock) spans the hosts that share
// a directory: on NFS it does only when the server holds the locks, which
// a mount with "nolock", "local_lock=posix" or "local_lock=all" turns off
// without a word: each host then locks for itself alone.
#pragma once

#include <string>

namespace qvacme {

// Why the lock on the directory dir (absolute, without symbolic links)
// holds on this host only, as the mount table mountinfo (the text of
// /proc/self/mountinfo) describes the mount dir is on: "/srv/qvacme is on
// an NFS mount (server:/export at /srv) with local_lock=posix: its lock
// does not exclude other hosts". "" when the lock spans the hosts, or dir
// is not on NFS, or no mount holds it.
std::string host_local_lock(const std::string& mountinfo, const std::string& dir);

// host_local_lock for dir with this process's mount table; "" when
// /proc/self/mountinfo cannot be read.
std::string host_local_lock(const std::string& dir);

}  // namespace qvacme
