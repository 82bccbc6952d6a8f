// The one builder of every JSON text the library writes: a cursor over a
// fixed buffer. Appends are cut to the room left and the text always stays
// NUL-terminated; full() tells a caller that something did not fit.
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

  // Bytes as they are: punctuation, numbers, nested JSON.
  JsonWriter &raw(std::string_view s);
  // A string whose contents are stored JSON text: valid string contents
  // (escapes as received) pass unchanged; a bare quote, a lone backslash or
  // a control byte is escaped so the result stays valid JSON.
  JsonWriter &str(std::string_view s);
  // A string whose contents are arbitrary bytes, escaped as RFC 8259 asks.
  JsonWriter &str_escaped(std::string_view s);

  std::size_t size() const { return len_; }
  const char *c_str() const { return buf_; }
  bool full() const { return overflow_; }

 private:
  void put(std::string_view s);
  void put_escape(unsigned char c);

  char *buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

}  // namespace quivarel

#endif  // QUIVAREL_BASE_JSON_WRITER_H_
