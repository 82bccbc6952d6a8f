// SPDX-License-Identifier: Apache-2.0
#include "shared/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shared/text.h"

namespace qvacme {
namespace {

std::string formatted(const char* format, std::va_list ap) {
  std::va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return "";
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string stream_id(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool stderr_is_journal() {
  static const bool journal = [] {
    const char* named = std::getenv("JOURNAL_STREAM");
    return named && *named && stream_id(STDERR_FILENO) == named;
  }();
  return journal;
}

void emit_line(Priority priority, const std::string& line) {
  std::string out;
  if (stderr_is_journal()) out = "<" + std::to_string(static_cast<int>(priority)) + ">";
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

Priority split_priority(const std::string& line, std::string& text) {
  text = line;
  if (line.size() < 3 || line[0] != '<' || line[2] != '>') return Priority::kInfo;
  for (const Priority p : {Priority::kError, Priority::kWarning, Priority::kInfo})
    if (line[1] == '0' + static_cast<int>(p)) {
      text = line.substr(3);
      return p;
    }
  return Priority::kInfo;
}

void vprogress(bool quiet, const char* format, std::va_list ap) {
  if (quiet) return;
  emit_line(Priority::kInfo, "qvacme: " + formatted(format, ap));
}

void progress(bool quiet, const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  vprogress(quiet, format, ap);
  va_end(ap);
}

void warning(const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  emit_line(Priority::kWarning, "qvacme: warning: " + formatted(format, ap));
  va_end(ap);
}

void error_line(const char* format, ...) {
  std::va_list ap;
  va_start(ap, format);
  emit_line(Priority::kError, "qvacme: " + formatted(format, ap));
  va_end(ap);
}

int command_failed(const std::string& why) {
  emit_line(Priority::kError, "qvacme: " + printable(why));
  return 1;
}

}  // namespace qvacme
