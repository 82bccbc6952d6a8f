// SPDX-License-Identifier: Apache-2.0
// The signer against AWS's published Signature Version 4 test suite
// (docs.aws.amazon.com/general/latest/gr/signature-v4-test-suite.html):
// every case there signs with the key below at 20150830T123600Z.
#include "dns/providers/aws_sigv4.h"

#include <gtest/gtest.h>

namespace qvacme {
namespace {

const AwsKey kSuiteKey{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "service"};
const char kSuiteDate[] = "20150830T123600Z";
const char kSuiteCredential[] =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, SignedHeaders=";

struct SuiteCase {
  const char* name;  // the case's directory in the suite
  AwsRequest request;
  const char* signed_headers;
  const char* signature;
};

AwsRequest plain(const char* method, const char* path, std::vector<std::pair<std::string, std::string>> query = {},
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  AwsRequest r{method, path, std::move(query), {{"Host", "example.amazonaws.com"}}, ""};
  for (auto& header : extra) r.headers.push_back(std::move(header));
  r.headers.emplace_back("X-Amz-Date", kSuiteDate);
  return r;
}

const std::string kUnreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(AwsSigV4, PublishedTestSuite) {
  AwsRequest form = plain("POST", "/", {}, {{"Content-Type", "application/x-www-form-urlencoded"}});
  form.body = "Param1=value1";
  const SuiteCase cases[] = {
      {"get-vanilla", plain("GET", "/"), "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", plain("POST", "/"), "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-vanilla-query", plain("POST", "/", {{"Param1", "value1"}}), "host;x-amz-date",
       "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {"get-vanilla-query-order-key-case", plain("GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}),
       "host;x-amz-date", "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-order-key", plain("GET", "/", {{"Param1", "value2"}, {"Param1", "Value1"}}),
       "host;x-amz-date", "eedbc4e291e521cf13422ffca22be7d2eb8146eecf653089df300a15b2382bd1"},
      {"get-vanilla-query-unreserved", plain("GET", "/", {{kUnreserved, kUnreserved}}), "host;x-amz-date",
       "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", plain("GET", "/", {{"\xe1\x88\xb4", "bar"}}), "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved", plain("GET", ("/" + kUnreserved).c_str()), "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-utf8", plain("GET", "/\xe1\x88\xb4"), "host;x-amz-date",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-header-key-sort", plain("POST", "/", {}, {{"My-Header1", "value1"}}), "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-header-value-case", plain("POST", "/", {}, {{"My-Header1", "VALUE1"}}), "host;my-header1;x-amz-date",
       "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"get-header-value-trim", plain("GET", "/", {}, {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}),
       "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"get-header-key-duplicate",
       plain("GET", "/", {}, {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
       "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       plain("GET", "/", {},
             {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}}),
       "host;my-header1;x-amz-date", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"post-x-www-form-urlencoded", form, "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aws_authorization(c.request, kSuiteKey, kSuiteDate),
              std::string(kSuiteCredential) + c.signed_headers + ", Signature=" + c.signature);
  }
}

// The intermediate texts of two cases, so a failure above points at a step.
TEST(AwsSigV4, PublishedCanonicalRequestAndStringToSign) {
  const AwsRequest vanilla = plain("GET", "/");
  EXPECT_EQ(aws_canonical_request(vanilla),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(aws_string_to_sign(vanilla, kSuiteKey, kSuiteDate),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  const AwsRequest ordered = plain("GET", "/", {{"Param1", "value2"}, {"Param1", "Value1"}});
  EXPECT_EQ(aws_canonical_request(ordered),
            "GET\n/\nParam1=Value1&Param1=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(aws_string_to_sign(ordered, kSuiteKey, kSuiteDate),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "704b4cef673542d84cdff252633f065e8daeba5f168b77116f8b1bcaf3d38f89");
}

// The example of AWS's guide to signing (a GET to IAM's ListUsers), which
// signs for another service than the suite's.
TEST(AwsSigV4, PublishedIamExample) {
  const AwsRequest request{"GET",
                           "/",
                           {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
                           {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                            {"Host", "iam.amazonaws.com"},
                            {"X-Amz-Date", "20150830T123600Z"}},
                           ""};
  const AwsKey iam{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1", "iam"};
  EXPECT_EQ(aws_authorization(request, iam, "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(AwsSigV4, QueryStringAndDate) {
  struct {
    std::vector<std::pair<std::string, std::string>> query;
    const char* sent;
  } cases[] = {
      {{}, ""},
      {{{"dnsname", "_acme-challenge.example.com."}, {"maxitems", "1"}}, "dnsname=_acme-challenge.example.com.&maxitems=1"},
      {{{"b", "x y"}, {"a", "1+2=3&"}}, "a=1%2B2%3D3%26&b=x%20y"},
      {{{"name", "*.example.com"}}, "name=%2A.example.com"},
  };
  for (const auto& c : cases) {
    AwsRequest r{"GET", "/", c.query, {}, ""};
    EXPECT_EQ(aws_query_string(r), c.sent);
  }
  EXPECT_EQ(aws_amz_date(1440938160), "20150830T123600Z");
  EXPECT_EQ(aws_amz_date(0), "19700101T000000Z");
}

}  // namespace
}  // namespace qvacme
