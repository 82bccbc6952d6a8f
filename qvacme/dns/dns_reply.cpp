// SPDX-License-Identifier: Apache-2.0
#include "dns/dns_reply.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace qvacme {
namespace {

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t len) : data_(data), len_(len) {}

  // The name at pos, followed through compression pointers; pos moves past
  // the name as it is written at pos. A byte that cannot stand in a host
  // name ('.', '\\', blanks, controls) is written as \DDD, so no two names
  // read alike.
  bool name(size_t& pos, std::string& out, std::string& error) const {
    out.clear();
    size_t at = pos;
    size_t wire_length = 1;  // the final zero byte
    bool jumped = false;
    for (;;) {
      if (at >= len_) return fail(error, "name runs past the end");
      const uint8_t len = data_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= len_) return fail(error, "compression pointer cut short");
        const size_t target = static_cast<size_t>(len & 0x3F) << 8 | data_[at + 1];
        // Only backward pointers: each jump lands strictly earlier, so a
        // chain of them ends.
        if (target >= at) return fail(error, "compression pointer does not point back");
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len & 0xC0) return fail(error, "unknown label type");
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return true;
      }
      if (at + 1 + len > len_) return fail(error, "label runs past the end");
      wire_length += 1u + len;
      if (wire_length > 255) return fail(error, "name longer than 255 bytes");
      if (!out.empty()) out += '.';
      for (size_t i = 0; i < len; ++i) {
        const unsigned char c = data_[at + 1 + i];
        if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
          out += static_cast<char>(std::tolower(c));
        } else {
          char esc[5];
          std::snprintf(esc, sizeof esc, "\\%03u", c);
          out += esc;
        }
      }
      at += 1u + len;
    }
  }

  static bool fail(std::string& error, const char* what) {
    error = what;
    return false;
  }

  const uint8_t* data_;
  size_t len_;
};

bool read_rdata(const Reader& r, DnsRecord& rec, size_t start, size_t rdlen, std::string& error) {
  const uint8_t* p = r.data_ + start;
  switch (rec.type) {
    case kDnsNs:
    case kDnsCname:
    case kDnsSoa: {
      size_t pos = start;
      if (!r.name(pos, rec.data, error)) return false;
      if (pos > start + rdlen) return Reader::fail(error, "record data shorter than its name");
      if (rec.type != kDnsSoa && pos != start + rdlen) return Reader::fail(error, "bytes after the name");
      return true;
    }
    case kDnsA:
    case kDnsAaaa: {
      const size_t want = rec.type == kDnsA ? 4 : 16;
      if (rdlen != want) return Reader::fail(error, "address of the wrong length");
      char text[INET6_ADDRSTRLEN];
      inet_ntop(rec.type == kDnsA ? AF_INET : AF_INET6, p, text, sizeof text);
      rec.data = text;
      return true;
    }
    case kDnsTxt: {
      size_t at = 0;
      if (rdlen == 0) return Reader::fail(error, "empty TXT record");
      while (at < rdlen) {
        const size_t n = p[at];
        if (at + 1 + n > rdlen) return Reader::fail(error, "TXT string runs past its record");
        rec.data.append(reinterpret_cast<const char*>(p + at + 1), n);
        at += 1 + n;
      }
      return true;
    }
    case kDnsCaa: {
      // Flags, the tag's length and the tag, then the value up to the end.
      if (rdlen < 2) return Reader::fail(error, "CAA record shorter than its flags and tag length");
      const size_t tag_length = p[1];
      if (tag_length == 0) return Reader::fail(error, "CAA record with an empty tag");
      if (2 + tag_length > rdlen) return Reader::fail(error, "CAA tag runs past its record");
      rec.caa_flags = p[0];
      rec.caa_tag.assign(reinterpret_cast<const char*>(p + 2), tag_length);
      rec.data.assign(reinterpret_cast<const char*>(p + 2 + tag_length), rdlen - 2 - tag_length);
      return true;
    }
    default: return true;
  }
}

}  // namespace

bool parse_dns_reply(const uint8_t* data, size_t len, DnsReply& out, std::string& error) {
  out = DnsReply{};
  if (len < 12) return Reader::fail(error, "reply shorter than its header");
  const Reader r(data, len);
  out.id = read16(data);
  const uint16_t flags = read16(data + 2);
  if (!(flags & 0x8000)) return Reader::fail(error, "not a response");
  out.authoritative = flags & 0x0400;
  out.truncated = flags & 0x0200;
  out.rcode = flags & 0x000F;
  const size_t qdcount = read16(data + 4);
  const size_t counts[3] = {read16(data + 6), read16(data + 8), read16(data + 10)};
  std::vector<DnsRecord>* sections[3] = {&out.answers, &out.authority, &out.additional};

  size_t pos = 12;
  std::string skipped;
  for (size_t i = 0; i < qdcount; ++i) {
    if (!r.name(pos, skipped, error)) return false;
    if (pos + 4 > len) return Reader::fail(error, "question cut short");
    pos += 4;
  }
  for (size_t s = 0; s < 3; ++s) {
    for (size_t i = 0; i < counts[s]; ++i) {
      DnsRecord rec;
      if (!r.name(pos, rec.name, error)) return false;
      if (pos + 10 > len) return Reader::fail(error, "record header cut short");
      rec.type = read16(data + pos);
      rec.rclass = read16(data + pos + 2);
      rec.ttl = read32(data + pos + 4);
      const size_t rdlen = read16(data + pos + 8);
      pos += 10;
      if (pos + rdlen > len) return Reader::fail(error, "record data cut short");
      // A record of another class (CHAOS, an EDNS option's payload size)
      // says nothing about the names the authority looks up.
      const bool internet = rec.rclass == kDnsClassIn;
      if (internet && !read_rdata(r, rec, pos, rdlen, error)) return false;
      pos += rdlen;
      if (internet) sections[s]->push_back(std::move(rec));
    }
  }
  return true;
}

std::string normalize_dns_name(const std::string& name) {
  std::string out = name;
  while (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool dns_name_within(const std::string& name, const std::string& zone) {
  if (zone.empty()) return true;
  if (name.size() == zone.size()) return name == zone;
  return name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
         name[name.size() - zone.size() - 1] == '.';
}

std::string dns_parent(const std::string& name) {
  const size_t dot = name.find('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string dns_display(const std::string& name) { return name.empty() ? "." : name; }

std::string dns_rcode_text(int rcode) {
  switch (rcode) {
    case kRcodeFormErr: return "format error";
    case kRcodeServFail: return "server failure";
    case kRcodeNotImp: return "not implemented";
    case kRcodeRefused: return "refused";
    default: return "response code " + std::to_string(rcode);
  }
}

}  // namespace qvacme
