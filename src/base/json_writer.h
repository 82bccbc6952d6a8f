// SPDX-License-Identifier: Apache-2.0
// The one builder of every JSON text the library writes: a cursor over a
// fixed buffer. Appends are cut to the room left and the text always stays
// NUL-terminated; full() tells a caller that something did not fit, and
// nothing is appended after such a cut.
#ifndef QUIVAREL_BASE_JSON_WRITER_H_
#define QUIVAREL_BASE_JSON_WRITER_H_

#include <cstddef>
#include <string_view>

namespace quivarel {

class JsonWriter {
 public:
  JsonWriter(char *buf, std::size_t cap) : buf_(buf), cap_(cap) {
    if (cap_) buf_[0] = '\0';
  }
  template <std::size_t N>
  explicit JsonWriter(char (&buf)[N]) : JsonWriter(buf, N) {}

  // Text as it is: punctuation, numbers, nested JSON that this writer made.
  // It must be valid UTF-8 already; a cut falls between characters.
  JsonWriter &raw(std::string_view s);
  // A string whose contents are stored JSON text: valid string contents
  // (escapes as received) pass unchanged; a bare quote, a lone backslash or
  // a control byte is escaped so the result stays valid JSON, and a \u
  // escape of a surrogate without its partner becomes \ufffd.
  JsonWriter &str(std::string_view s);
  // A string whose contents are arbitrary bytes, escaped as RFC 8259 asks.
  JsonWriter &str_escaped(std::string_view s);
  // Both string forms write valid UTF-8 only: each ill-formed run of bytes
  // becomes \ufffd, a character cut off at the end of s is dropped, and a
  // cut by the buffer falls before a character or escape that does not fit.

  std::size_t size() const { return len_; }
  const char *c_str() const { return buf_; }
  bool full() const { return overflow_; }
  // For a document handed to the host, which must be whole or nothing:
  // true when nothing was cut; otherwise the buffer is emptied, the error
  // text says "<what> does not fit in <n> bytes", and false.
  bool whole(const char *what);

 private:
  // How a piece that does not fit is cut: before its last whole character, or
  // (an escape, a replacement) not written at all.
  enum class Cut { kCharBoundary, kWhole };
  void put(std::string_view s, Cut cut);
  void put_escape(unsigned char c);
  void put_string(std::string_view s, bool keep_escapes);

  char *buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace quivarel

#endif  // QUIVAREL_BASE_JSON_WRITER_H_
