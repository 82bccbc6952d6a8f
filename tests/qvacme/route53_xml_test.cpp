// SPDX-License-Identifier: Apache-2.0
// Route 53's answers as its API reference shows them (the files are the
// seeds of fuzz_route53 too), and the change qvacme sends.
#include "dns/providers/route53_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dns/providers/xml.h"

namespace {

using qvacme::Route53RecordSet;

std::string answer(const std::string& file) {
  std::ifstream in(std::string(QVACME_ROUTE53_ANSWERS) + "/" + file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << file;
  EXPECT_FALSE(text.str().empty()) << file;
  return text.str();
}

const std::string kNs = qvacme::kRoute53Namespace;

TEST(Route53Xml, ZonesArePickedByNamePublicFirst) {
  const std::string listed = answer("list_hosted_zones_by_name.xml");
  const struct {
    std::string doc, zone, want;
  } cases[] = {
      // A private and a public zone of that name: the public one.
      {listed, "example.com", "Z222222VVVVVVV"},
      {listed, "example3.com", "Z333333WWWWWWW"},
      // Listed from the name on, but none of it.
      {listed, "example2.com", ""},
      {listed, "com", ""},
      // A private zone alone is taken.
      {"<ListHostedZonesByNameResponse xmlns=\"" + kNs + "\"><HostedZones><HostedZone><Id>/hostedzone/ZP</Id>"
       "<Name>Example.COM.</Name><Config><PrivateZone>true</PrivateZone></Config></HostedZone></HostedZones>"
       "</ListHostedZonesByNameResponse>", "example.com", "ZP"},
      // PrivateZone belongs to Config: one elsewhere in the zone does not count.
      {"<ListHostedZonesByNameResponse xmlns=\"" + kNs + "\"><HostedZones><HostedZone><Id>/hostedzone/ZA</Id>"
       "<Name>example.com.</Name><Config><PrivateZone>true</PrivateZone></Config></HostedZone><HostedZone>"
       "<Id>/hostedzone/ZB</Id><Name>example.com.</Name><PrivateZone>false</PrivateZone><Config><PrivateZone>true"
       "</PrivateZone></Config></HostedZone></HostedZones></ListHostedZonesByNameResponse>", "example.com", "ZA"},
      {"<ListHostedZonesByNameResponse xmlns=\"" + kNs + "\"><HostedZones/><IsTruncated>false</IsTruncated>"
       "</ListHostedZonesByNameResponse>", "example.com", ""},
  };
  for (const auto& c : cases) {
    std::string id = "stale", why;
    ASSERT_TRUE(qvacme::route53_zone_id(c.doc, c.zone, id, why)) << c.zone << ": " << why;
    EXPECT_EQ(id, c.want) << c.zone;
  }
}

TEST(Route53Xml, TheTxtSetOfTheNameIsRead) {
  const struct {
    const char* file;
    std::string name;
    Route53RecordSet want;  // ttl 1 and no values: left as it was
  } cases[] = {
      {"list_resource_record_sets.xml", "_acme-challenge.example.com",
       {300, {"\"LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0\"", "\"another value\""}}},
      // The list went on at the next set: the name has none.
      {"list_resource_record_sets.xml", "_acme-challenge.www.example.com", {1, {}}},
      {"list_resource_record_sets_next.xml", "example.com", {1, {}}},
      // Prefixes, entities, CDATA and comments; the set of another
      // namespace before it is not Route 53's.
      {"prefixed_entities_cdata.xml", "_acme-challenge.example.com",
       {60, {"\"a & b <c>\"", "\"<not> &an; element\""}}},
  };
  for (const auto& c : cases) {
    Route53RecordSet set{1, {}};
    std::string why;
    ASSERT_TRUE(qvacme::route53_txt_set(answer(c.file), c.name, set, why)) << c.file << ": " << why;
    EXPECT_EQ(set.ttl, c.want.ttl) << c.file << " " << c.name;
    EXPECT_EQ(set.values, c.want.values) << c.file << " " << c.name;
  }
}

TEST(Route53Xml, ChangesAreReadWithTheirStatus) {
  const struct {
    const char* file;
    const char* operation;
    const char* status;
  } cases[] = {
      {"change_resource_record_sets.xml", "ChangeResourceRecordSets", "PENDING"},
      {"get_change.xml", "GetChange", "INSYNC"},
      {"internal_entity.xml", "GetChange", "INSYNC"},
  };
  for (const auto& c : cases) {
    std::string id, status, why;
    ASSERT_TRUE(qvacme::route53_change_info(answer(c.file), c.operation, id, status, why)) << c.file << ": " << why;
    EXPECT_EQ(id, "C2682N5HXP0BZ4") << c.file;
    EXPECT_EQ(status, c.status) << c.file;
  }
}

TEST(Route53Xml, AnswersThatAreNotTheDocumentedOnesAreRefused) {
  const std::string change = "<GetChangeResponse xmlns=\"" + kNs + "\"><ChangeInfo>";
  const struct {
    const char* what;
    std::string doc;
    std::string why;
  } cases[] = {
      {"another operation's answer", answer("change_resource_record_sets.xml"),
       "GetChange's answer is {" + kNs + "}ChangeResourceRecordSetsResponse, not {" + kNs + "}GetChangeResponse"},
      {"no namespace", "<GetChangeResponse><ChangeInfo><Id>C1</Id><Status>INSYNC</Status></ChangeInfo>"
                       "</GetChangeResponse>",
       "GetChange's answer is GetChangeResponse, not {" + kNs + "}GetChangeResponse"},
      {"an older API version",
       "<GetChangeResponse xmlns=\"https://route53.amazonaws.com/doc/2012-12-12/\"><ChangeInfo><Id>C1</Id>"
       "<Status>INSYNC</Status></ChangeInfo></GetChangeResponse>",
       "GetChange's answer is {https://route53.amazonaws.com/doc/2012-12-12/}GetChangeResponse, not"},
      {"no ChangeInfo", "<GetChangeResponse xmlns=\"" + kNs + "\"/>", "GetChange's answer holds no ChangeInfo"},
      {"an id that would change the path", change + "<Id>/change/../hostedzone/Z1</Id><Status>INSYNC</Status>"
                                                    "</ChangeInfo></GetChangeResponse>",
       "GetChange's answer names the change /change/../hostedzone/Z1, not an id of letters and digits"},
      {"no id", change + "<Status>INSYNC</Status></ChangeInfo></GetChangeResponse>",
       "GetChange's answer names the change , not an id"},
      {"a status of its own", change + "<Id>C1</Id><Status>DONE\n</Status></ChangeInfo></GetChangeResponse>",
       "GetChange's answer gives the change C1 the status DONE\\n, not PENDING or INSYNC"},
      {"not XML", "<html>Bad Gateway</html", "GetChange's answer: line 1, column 18: unclosed token"},
  };
  for (const auto& c : cases) {
    std::string id, status, why;
    EXPECT_FALSE(qvacme::route53_change_info(c.doc, "GetChange", id, status, why)) << c.what;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.what << ": " << why;
  }
  const struct {
    const char* what;
    std::string doc;
    std::string why;
  } sets[] = {
      {"a TTL that is not a number",
       "<ListResourceRecordSetsResponse xmlns=\"" + kNs + "\"><ResourceRecordSets><ResourceRecordSet><Name>a.</Name>"
       "<Type>TXT</Type><TTL>-1</TTL></ResourceRecordSet></ResourceRecordSets></ListResourceRecordSetsResponse>",
       "ListResourceRecordSets's answer gives the TXT set of a the TTL -1, not a number of seconds"},
      {"a TTL past 2^31", "<ListResourceRecordSetsResponse xmlns=\"" + kNs + "\"><ResourceRecordSets>"
                          "<ResourceRecordSet><Name>a.</Name><Type>TXT</Type><TTL>2147483648</TTL>"
                          "</ResourceRecordSet></ResourceRecordSets></ListResourceRecordSetsResponse>",
       "ListResourceRecordSets's answer gives the TXT set of a the TTL 2147483648"},
      {"no list", "<ListResourceRecordSetsResponse xmlns=\"" + kNs + "\"/>",
       "ListResourceRecordSets's answer holds no ResourceRecordSets"},
  };
  for (const auto& c : sets) {
    Route53RecordSet set;
    std::string why;
    EXPECT_FALSE(qvacme::route53_txt_set(c.doc, "a", set, why)) << c.what;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.what << ": " << why;
  }
  std::string id, why;
  EXPECT_FALSE(qvacme::route53_zone_id("<ListHostedZonesByNameResponse xmlns=\"" + kNs + "\"><HostedZones><HostedZone>"
                                       "<Id>/hostedzone/Z 1</Id><Name>a.</Name></HostedZone></HostedZones>"
                                       "</ListHostedZonesByNameResponse>", "a", id, why));
  EXPECT_EQ(why, "ListHostedZonesByName's answer gives the zone a the id /hostedzone/Z 1, not one of letters and digits");
}

TEST(Route53Xml, ErrorsGiveTheirCodeAndMessage) {
  const struct {
    const char* what;
    std::string doc;
    const char* code;  // "": not an error document
    std::string message;
  } cases[] = {
      {"ErrorResponse", answer("error_response.xml"), "SignatureDoesNotMatch",
       "The request signature we calculated does not match the signature you provided. Check your AWS Secret "
       "Access Key and signing method. Consult the service documentation for details."},
      {"InvalidChangeBatch", answer("invalid_change_batch.xml"), "InvalidChangeBatch",
       "Tried to delete resource record set [name='_acme-challenge.example.com.', type='TXT'] but the values "
       "provided do not match the current values; Tried to create resource record set [name='x.example.com.', "
       "type='TXT'] but it already exists"},
      {"a message over lines", "<ErrorResponse xmlns=\"" + kNs + "\"><Error><Code>Throttling</Code><Message>Rate "
                               "exceeded\n\u009b31m&#9;</Message></Error></ErrorResponse>", "Throttling",
       "Rate exceeded\\n\\u009b31m\\t"},
      {"a proxy's page", "<html><body><h1>502 Bad Gateway</h1></body></html>", "", ""},
      {"another namespace", "<ErrorResponse xmlns=\"urn:x\"><Error><Code>X</Code></Error></ErrorResponse>", "", ""},
      {"no code", "<ErrorResponse xmlns=\"" + kNs + "\"><Error><Message>m</Message></Error></ErrorResponse>", "",
       "m"},
      {"not XML", "Service Unavailable", "", ""},
  };
  for (const auto& c : cases) {
    std::string code = "stale", message = "stale";
    EXPECT_EQ(qvacme::route53_error(c.doc, code, message), *c.code != '\0') << c.what;
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
  }
}

// What the change request says, read back with the same reader.
Route53RecordSet read_back(const std::string& body, std::string& action, std::string& name) {
  qvacme::XmlElement root;
  std::string why;
  EXPECT_TRUE(qvacme::parse_xml(body, root, why)) << why;
  EXPECT_EQ(root.ns, kNs);
  EXPECT_EQ(root.name, "ChangeResourceRecordSetsRequest");
  const qvacme::XmlElement* change = root.child("ChangeBatch");
  change = change ? change->child("Changes") : nullptr;
  change = change ? change->child("Change") : nullptr;
  Route53RecordSet set{-1, {}};
  if (!change || !change->child("ResourceRecordSet")) {
    ADD_FAILURE() << body;
    return set;
  }
  const qvacme::XmlElement& s = *change->child("ResourceRecordSet");
  action = change->child_text("Action");
  name = s.child_text("Name");
  EXPECT_EQ(s.child_text("Type"), "TXT");
  set.ttl = std::stoi(s.child_text("TTL"));
  if (const qvacme::XmlElement* records = s.child("ResourceRecords"))
    for (const qvacme::XmlElement* r : records->all("ResourceRecord")) set.values.push_back(r->child_text("Value"));
  return set;
}

TEST(Route53Xml, TheChangeSentReadsBackAsItWasMeant) {
  const Route53RecordSet set{120, {"\"plain\"", "\"a & b < c > d \\\" e\"", "\"line\r\nfeed\ttab\r\"",
                                   "\"]]> <![CDATA[ &amp; &#65;\"", "\"caf\u00e9 \U0001F600\""}};
  for (const char* action : {"UPSERT", "DELETE"}) {
    const std::string body = qvacme::route53_change_request(action, "_acme-challenge.example.com", set);
    std::string read_action, name;
    const Route53RecordSet back = read_back(body, read_action, name);
    EXPECT_EQ(read_action, action);
    EXPECT_EQ(name, "_acme-challenge.example.com.");
    EXPECT_EQ(back.ttl, set.ttl);
    EXPECT_EQ(back.values, set.values);
  }
}

TEST(Route53Xml, EveryPrefixOfAnAnswerIsRefused) {
  const struct {
    const char* file;
    bool (*read)(const std::string&, std::string&);
  } cases[] = {
      {"list_hosted_zones_by_name.xml",
       [](const std::string& doc, std::string& why) {
         std::string id;
         return qvacme::route53_zone_id(doc, "example.com", id, why);
       }},
      {"list_resource_record_sets.xml",
       [](const std::string& doc, std::string& why) {
         Route53RecordSet set;
         return qvacme::route53_txt_set(doc, "_acme-challenge.example.com", set, why);
       }},
      {"get_change.xml",
       [](const std::string& doc, std::string& why) {
         std::string id, status;
         return qvacme::route53_change_info(doc, "GetChange", id, status, why);
       }},
  };
  for (const auto& c : cases) {
    const std::string doc = answer(c.file);
    // Up to the end of the root's end tag; what follows is white space.
    const size_t end = doc.rfind('>') + 1;
    for (size_t n = 0; n < end; ++n) {
      std::string why;
      EXPECT_FALSE(c.read(doc.substr(0, n), why)) << c.file << " cut at " << n;
      EXPECT_EQ(why.find('\n'), std::string::npos) << c.file << " cut at " << n << ": " << why;
    }
    std::string why;
    EXPECT_TRUE(c.read(doc, why)) << c.file << ": " << why;
  }
  for (const char* file : {"error_response.xml", "invalid_change_batch.xml"}) {
    const std::string doc = answer(file);
    std::string code, message;
    for (size_t n = 0; n < doc.rfind('>') + 1; ++n)
      EXPECT_FALSE(qvacme::route53_error(doc.substr(0, n), code, message)) << file << " cut at " << n;
    EXPECT_TRUE(qvacme::route53_error(doc, code, message)) << file;
  }
}

}  // namespace
