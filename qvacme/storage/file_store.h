// SPDX-License-Identifier: Apache-2.0
// The Store over a directory tree that one host owns: key "a/b/c" is the
// file ROOT/a/b/c (mode 0600; directories made 0700 as needed), so the
// files of today are the store's keys as they are, and a tree can be copied
// to an etcd store and back.
//
// What it does otherwise than the etcd store, and why:
//   - A write of several keys writes every new file to a temporary file
//     first, then renames them in the order given (a certificate before its
//     key stays the caller's choice), then deletes; a rename that fails puts
//     back the files renamed before it. A reader looking between two renames
//     can see the new file of one key and the old of the next: the files
//     are each whole, but the set is not one moment's as in etcd.
//   - A lock NAME is the StorageLock (fcntl) of the directory ROOT/NAME,
//     made when missing: lock "example.org" is the lock today's runs take on
//     that certificate's directory. The kernel drops it when the process
//     ends; ttl_seconds is not needed and keep_alive only checks that it is
//     still held. Within one process a name is held once (a second try is
//     kBusy), but two FileStores of one process do not exclude each other.
//   - A guard holds when this store still holds the lock. A write under a
//     guard that fails with EIO or ENOLCK counts as a lost lock (an NFS
//     server that dropped it): kLockLost.
//   - Revisions are made from each file's inode and change time (every write
//     replaces the file, so both change); create_revision equals
//     mod_revision. An Expect is checked before the write, so it holds
//     against other writers only while they take the lock.
#pragma once

#include <memory>
#include <string>

#include "storage/store.h"

namespace qvacme {

// The store over root, which must exist and be trusted as
// untrusted_directory judges it. nullptr with why otherwise.
std::unique_ptr<Store> open_file_store(const std::string& root, std::string& why);

}  // namespace qvacme
