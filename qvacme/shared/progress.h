// SPDX-License-Identifier: Apache-2.0
// Lines on standard error ("qvacme: ..."), each with its priority when
// stderr is the journal, and the small text helpers the subcommands share.
#ifndef QVACME_PROGRESS_H_
#define QVACME_PROGRESS_H_

#include <cstdarg>
#include <string>

namespace qvacme {

// The priorities of the journal's "<N>" line prefixes.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// True when JOURNAL_STREAM names the device and inode of our stderr: the
// journal reads it, and takes a leading "<N>" as the line's priority.
bool stderr_is_journal();

// "DEVICE:INODE" of the open file fd, as JOURNAL_STREAM names a stream,
// or "" when it cannot be told.
std::string stream_id(int fd);

// One whole line on stderr, "<N>" before it when stderr is the journal.
void emit_line(Priority priority, const std::string& line);

// A line as emit_line wrote it, split into its priority (kInfo when it
// has none) and its text; the text is line without the prefix.
Priority split_priority(const std::string& line, std::string& text);

// One "qvacme: " line on stderr, unless quiet.
void vprogress(bool quiet, const char* format, std::va_list ap);
__attribute__((format(printf, 2, 3))) void progress(bool quiet, const char* format, ...);
// "qvacme: warning: ..." and "qvacme: ...", for a warning and an error.
__attribute__((format(printf, 1, 2))) void warning(const char* format, ...);
__attribute__((format(printf, 1, 2))) void error_line(const char* format, ...);
// A command's failure: "qvacme: WHY" (printable) as an error line; 1, the
// command's exit status.
int command_failed(const std::string& why);

}  // namespace qvacme

#endif  // QVACME_PROGRESS_H_
