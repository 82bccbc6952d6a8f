// SPDX-License-Identifier: Apache-2.0
// qvacme's file readers and its file writers: one that never replaces a
// file, one that replaces a file whole (temporary file, then rename), so a
// reader sees the old text or the new one, never a mix, and one that appends
// whole lines to a log.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvacme {

// The whole regular file, or nullopt with why set to "<path>: <reason>"
// (the errno text, "not a regular file", "larger than N bytes").
std::optional<std::string> read_whole(const std::string& path, std::string& why, size_t max_size = 1 << 20);

// The whole file at path when qvacme may act on what it says (settings,
// credentials, a hook's environment): a regular file, not a symbolic link,
// owned by the user qvacme runs as, that neither group nor others can write.
// Checked on the opened descriptor and read through it, so nothing can be
// swapped in between. nullopt with why ("<path>: not trusted: owner nobody
// (uid 65534), mode 0644; wanted ...", "<path>: not trusted: a symbolic
// link", or as read_whole says) otherwise.
std::optional<std::string> read_trusted(const std::string& path, std::string& why, size_t max_size = 1 << 20);

// The whole file at path when it may hold secrets (credentials, a hook's
// environment): trusted as read_trusted judges it, and besides neither
// group nor others may read it. nullopt with why ("<path>: not trusted:
// owner ..., mode 0640; wanted owner ... and no access for group or
// others") otherwise. The caller wipes the text when done.
std::optional<std::string> read_secret_file(const std::string& path, std::string& why, size_t max_size = 1 << 16);

// The end of the file at path, at most max_size bytes of it, read without
// reading the rest, when it is trusted as read_trusted judges it (nullopt
// with why as read_trusted says otherwise). from_start tells whether the
// text begins at the start of the file, or else may begin within a line.
std::optional<std::string> read_trusted_tail(const std::string& path, size_t max_size, std::string& why,
                                             bool& from_start);

// Why the file at path is not to be trusted, as read_trusted judges it
// (a link, not a regular file, another owner, writable by group or others),
// or "" when it is; nothing is read.
std::string untrusted_file(const std::string& path);

// Why qvacme may not trust the directory dir with its files, or "": it must
// be a directory owned by this user that neither group nor others can write
// ("<dir>: not trusted: owner ..., mode 0775; wanted ...", "<dir>: not a
// directory", the errno text).
std::string untrusted_directory(const std::string& dir);

// strerror(e), and when a run that is not root's was denied (EACCES, EPERM)
// at path, or at the nearest directory above it that exists, and that
// belongs to root: "Permission denied (PATH belongs to root: run qvacme as
// root)".
std::string denied_text(const std::string& path, int e);

// What the path given to untrusted_path must end in.
enum class PathUse { kProgram, kFile, kDirectory };

// Why what path names may not be trusted to be what root or this user put
// there, or "": walked from / one component at a time, every directory,
// every symbolic link on the way and every place a link leads must belong
// to root or this user and be closed to writing by group and others. A
// directory others may write that has the sticky bit (/tmp) may only be
// passed through to a directory of root's or ours: it holds neither the
// end nor a link. The end must be an executable regular file (kProgram),
// a regular file (kFile) or a directory. resolved, when given, gets the
// path without links that was judged: the one to open or run, which no one
// else can change. "<path>: not trusted: /srv/hooks: owner nobody (uid
// 65534), mode 0755; wanted owner root (uid 0) and no write access for
// group or others", "<path>: not executable (mode 0644)", "<path>: <errno
// text>" (missing_errno, when given, gets that errno) otherwise.
std::string untrusted_path(const std::string& path, PathUse use, std::string* resolved = nullptr,
                           int* missing_errno = nullptr);

// Makes dir (one level, mode 0700) when it is missing and checks it as
// untrusted_path judges a directory and as untrusted_directory does: ours
// alone. "" or the reason.
std::string ready_private_dir(const std::string& dir);

// Creates path (never replacing a file) with mode (whatever the umask) and
// writes data to disk. "" or the reason.
std::string write_new(const std::string& path, const std::string& data, mode_t mode = 0600);

// Puts data at path with mode: written and synced to a temporary file in
// the same directory first, then renamed over path. "" or the reason; on
// failure path is untouched.
std::string replace_file(const std::string& path, const std::string& data, mode_t mode = 0600);

// Whether why, a reason of the writers here or of the library's storage,
// carries the errno text of a write refused because the lock under it is
// gone: EIO (an NFS client whose lease lapsed) or ENOLCK. A run that gets
// one no longer holds its directory.
bool says_lost_lock(const std::string& why);

// Appends lines (each ending in a newline) to the file at path, created
// with mode 0600 when missing, in one write() with O_APPEND, so lines of
// runs appending at once never interleave; then syncs it. The file must be
// trusted as read_trusted judges it. A last line an earlier write left cut
// (a full disk, a crash) is ended first, so it stays one bad line; a
// record lock on the file, held for the moment of the append, keeps others
// from writing between that look and the write. When
// rotate_at is not 0 and the lines would take the file past rotate_at
// bytes, it is renamed to path + ".1" first (replacing that one), and the
// lines start a new file; the caller keeps other writers from rotating at
// the same time. "" or the reason.
std::string append_lines(const std::string& path, const std::string& lines, size_t rotate_at = 0);

// Makes dir ready to hold the files of a certificate before anything is
// ordered: creates it and its missing parents (mode 0700), and checks that
// it is a directory in which a file can be created (a probe file, removed
// again). "" or the reason, "<path>: <what>: <errno text>". The
// directories it made go to made, when given, the outermost first.
std::string ready_storage_dir(const std::string& dir, std::vector<std::string>* made = nullptr);

// Removes what ready_storage_dir made for a run that stored nothing, each
// directory innermost first, while it is empty once its lock_file (the
// caller still holds the lock) and the record lock files of its lock_dir
// (each unlinked while its lock is ours) are gone. Anything else found
// there, an account key above all, stays, and with it the directories above.
void remove_made_dirs(const std::vector<std::string>& made, const char* lock_file, const char* lock_dir);

// path made absolute against the working directory, without resolving
// links ("" stays "", "." becomes the working directory).
std::string absolute_path(const std::string& path);

}  // namespace qvacme
