// SPDX-License-Identifier: Apache-2.0
#include "dns/providers/aws_sigv4.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <mbedtls/md.h>

namespace qvacme {

namespace {

const char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

const mbedtls_md_info_t* sha256() { return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256); }

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  mbedtls_md(sha256(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

// Raw 32-byte HMAC-SHA256 of data under key.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char mac[32];
  mbedtls_md_hmac(sha256(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leading and trailing spaces dropped, runs of spaces inside made one.
std::string trimmed(const std::string& value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Lower-cased names in order, each with its values joined by ',' in the
// order given.
std::map<std::string, std::string> canonical_headers(const AwsRequest& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string& joined = headers[lower(name)];
    if (!joined.empty()) joined += ',';
    joined += trimmed(value);
  }
  return headers;
}

std::string signed_header_names(const std::map<std::string, std::string>& headers) {
  std::string names;
  for (const auto& entry : headers) {
    if (!names.empty()) names += ';';
    names += entry.first;
  }
  return names;
}

std::string date_of(const std::string& amz_date) { return amz_date.substr(0, 8); }

std::string scope(const AwsKey& key, const std::string& amz_date) {
  return date_of(amz_date) + "/" + key.region + "/" + key.service + "/aws4_request";
}

}  // namespace

std::string aws_amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[20];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

std::string uri_encode(const std::string& text, bool keep_slash) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += static_cast<char>(std::toupper(kHex[c >> 4]));
      out += static_cast<char>(std::toupper(kHex[c & 15]));
    }
  }
  return out;
}

std::string aws_query_string(const AwsRequest& request) {
  // Sorted by encoded name, then by encoded value.
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : request.query)
    encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

std::string aws_canonical_request(const AwsRequest& request) {
  const auto headers = canonical_headers(request);
  std::string out = request.method + "\n" + uri_encode(request.path.empty() ? "/" : request.path, true) + "\n" +
                    aws_query_string(request) + "\n";
  for (const auto& [name, value] : headers) out += name + ":" + value + "\n";
  out += "\n" + signed_header_names(headers) + "\n" + sha256_hex(request.body);
  return out;
}

std::string aws_string_to_sign(const AwsRequest& request, const AwsKey& key, const std::string& amz_date) {
  return "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope(key, amz_date) + "\n" +
         sha256_hex(aws_canonical_request(request));
}

std::string aws_authorization(const AwsRequest& request, const AwsKey& key, const std::string& amz_date) {
  std::string signing_key = hmac("AWS4" + key.secret_access_key, date_of(amz_date));
  signing_key = hmac(signing_key, key.region);
  signing_key = hmac(signing_key, key.service);
  signing_key = hmac(signing_key, "aws4_request");
  const std::string mac = hmac(signing_key, aws_string_to_sign(request, key, amz_date));
  return "AWS4-HMAC-SHA256 Credential=" + key.access_key_id + "/" + scope(key, amz_date) +
         ", SignedHeaders=" + signed_header_names(canonical_headers(request)) +
         ", Signature=" + hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

}  // namespace qvacme
