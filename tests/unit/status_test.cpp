// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acme/client.h"
#include "base/error.h"
#include "quivarel-acme.h"
#include "support/json_check.h"

namespace {

TEST(Status, FreshProcessDocument) {
  EXPECT_STREQ(acme_status(),
               "{\"state\":\"\",\"order_status\":\"\",\"domains\":[],\"error\":\"\"}");
  EXPECT_STREQ(acme_version(), "1.0.0");
}

TEST(Status, ErrorTextIsEscapedAndDecodesBack) {
  const std::string msg = "newOrder HTTP 400: {\"detail\":\"a\\b\"}\nline2\x01";
  acme_set_error("%s", msg.c_str());
  const std::string doc = acme_status();
  EXPECT_EQ(qvtest::json_eval(doc, "d['error']"), msg);
  EXPECT_NE(doc.find("\\n"), std::string::npos);
  EXPECT_NE(doc.find("\\u0001"), std::string::npos);
}

TEST(Status, ErrorTextComesOutAsUtf8) {
  // An answer holding a raw 0xff, quoted with "%.300s" that cuts its euro
  // sign after the first byte.
  const std::string head = "{\"identifier\":\"a\xFF\xC3\xA9\",\"detail\":\"";
  const std::string pad(299 - head.size(), 'x');
  const std::string body = head + pad + "\xE2\x82\xAC more\"}";
  acme_set_error("newOrder HTTP %d: %.300s", 400, body.c_str());
  const std::string doc = acme_status();
  EXPECT_EQ(qvtest::json_eval(doc, "d['error']"),
            "newOrder HTTP 400: {\"identifier\":\"a\xEF\xBF\xBD\xC3\xA9\",\"detail\":\"" + pad)
      << doc;
  EXPECT_EQ(qvtest::json_eval(doc, "list(d)"),
            "[\"state\", \"order_status\", \"domains\", \"error\"]");

  // The error text itself ends at 1023 bytes, inside the 512th character.
  std::string long_msg;
  for (int k = 0; k < 600; ++k) long_msg += "\xC3\xA9";
  acme_set_error("%s", long_msg.c_str());
  EXPECT_EQ(qvtest::json_eval(acme_status(), "d['error']"), long_msg.substr(0, 1022));
  quivarel::clear_error();
}

TEST(Status, DomainsAndStateAppearInOrder) {
  using quivarel::g;
  std::memset(&g, 0, sizeof g);
  quivarel::set_state("ordered");
  std::strcpy(g.order_status, "pending");
  g.domain_count = 2;
  std::strcpy(g.domains[0], "a.test");
  std::strcpy(g.domains[1], "*.a.test");
  quivarel::clear_error();
  EXPECT_STREQ(acme_status(), "{\"state\":\"ordered\",\"order_status\":\"pending\","
                              "\"domains\":[\"a.test\",\"*.a.test\"],\"error\":\"\"}");
  std::memset(&g, 0, sizeof g);
}

TEST(Status, SetErrorCutsAt1023) {
  acme_set_error("%s", std::string(2000, 'x').c_str());
  EXPECT_EQ(std::string(acme_last_error()), std::string(1023, 'x'));
  quivarel::clear_error();
}

}  // namespace
