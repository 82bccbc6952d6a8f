// SPDX-License-Identifier: Apache-2.0
// The XML the route53 provider exchanges with Amazon Route 53 (API version
// 2013-04-01): the change it sends, and readers of the answers, each taking
// the body of an answer and returning the facts the provider needs. False with why, one line and printable
// ("GetChange's answer: line 1, column 7: not well-formed (invalid token)"),
// when the body is not the document the API describes.
#pragma once

#include <string>
#include <vector>

namespace qvacme {

constexpr char kRoute53Namespace[] = "https://route53.amazonaws.com/doc/2013-04-01/";

// The id ("Z1D633PJN98FT9", without "/hostedzone/") of the hosted zone
// called zone (lower case, no final dot) in a ListHostedZonesByName answer,
// a public zone before a private one; "" when none of that name is listed.
bool route53_zone_id(const std::string& answer, const std::string& zone, std::string& id, std::string& why);

// A record set as Route 53 holds it; values as stored, quotes included.
struct Route53RecordSet {
  int ttl = 60;
  std::vector<std::string> values;
};

// The body of a ChangeResourceRecordSets request that applies action
// (UPSERT, DELETE) to the TXT set called name (no final dot).
std::string route53_change_request(const char* action, const std::string& name, const Route53RecordSet& set);

// The TXT set called name (lower case, no final dot) in a
// ListResourceRecordSets answer; set is left as it is when the answer holds
// none of that name.
bool route53_txt_set(const std::string& answer, const std::string& name, Route53RecordSet& set, std::string& why);

// The ChangeInfo of a ChangeResourceRecordSets or GetChange answer (what
// names the answer's root): the change's id without "/change/" and its
// status, PENDING or INSYNC.
bool route53_change_info(const std::string& answer, const char* what, std::string& id, std::string& status,
                         std::string& why);

// The code and message of an error answer: an ErrorResponse, or the
// InvalidChangeBatch of ChangeResourceRecordSets with its messages joined.
// False when the body is neither (a proxy's page, say); both printable.
bool route53_error(const std::string& answer, std::string& code, std::string& message);

}  // namespace qvacme
