// SPDX-License-Identifier: Apache-2.0
// AWS Signature Version 4: the Authorization header of a request, computed
// from the request, the key and the time alone (no clock, no network).
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace qvacme {

struct AwsKey {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;   // "us-east-1"
  std::string service;  // "route53"
};

struct AwsRequest {
  std::string method;  // "GET", "POST"
  // As sent; encoded once more for the signature, as the service does on
  // receipt. Route 53's paths are plain: "/2013-04-01/hostedzone".
  std::string path;
  // Query parameters, not yet encoded, in any order.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, names in any case; Host and X-Amz-Date included.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "20150830T123600Z" for the time t (UTC), the form X-Amz-Date takes.
std::string aws_amz_date(std::time_t t);

// Percent-encoding of RFC 3986, as the signature wants it: every byte but
// A-Z a-z 0-9 - . _ ~ as %XY in capitals; '/' kept when keep_slash. The
// other providers build their query strings with it too.
std::string uri_encode(const std::string& text, bool keep_slash);

// The query string to send: the canonical one (encoded, sorted), so what is
// sent is what was signed.
std::string aws_query_string(const AwsRequest& request);

// The steps, exposed for the tests: the canonical request, and the string to
// sign for amz_date (the X-Amz-Date value) under key's region and service.
std::string aws_canonical_request(const AwsRequest& request);
std::string aws_string_to_sign(const AwsRequest& request, const AwsKey& key, const std::string& amz_date);

// "AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/service/aws4_request,
// SignedHeaders=host;x-amz-date, Signature=<64 hex>" for the request signed
// at amz_date, which must equal its X-Amz-Date header.
std::string aws_authorization(const AwsRequest& request, const AwsKey& key, const std::string& amz_date);

}  // namespace qvacme
