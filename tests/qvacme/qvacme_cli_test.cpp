// SPDX-License-Identifier: Apache-2.0
// The pieces of qvacme that need no real authority: the command line, the JSON it
// hands to the library and reads back, the hook runner, the stop signals and
// the check of the stored certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "setup/acme_json.h"
#include "shared/authorities.h"
#include "dns/hook.h"
#include "shared/json.h"
#include "shared/options.h"
#include "shared/stop.h"
#include "shared/text.h"
#include "storage/files.h"
#include "storage/stored.h"
#include "storage/settings.h"
#include "support/dns_test_server.h"
#include "support/fake_authority.h"
#include "support/json_check.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

using qvacme::CommandLine;

const std::vector<std::string> kMinimal = {
    "issue", "--directory", "https://127.0.0.1:1/dir", "--dns-hook", "/bin/true", "-d", "a.test"};

std::vector<std::string> minimal_plus(std::vector<std::string> extra) {
  std::vector<std::string> args = kMinimal;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(QvacmeOptions, ReadsEveryOptionInBothForms) {
  const CommandLine cl = qvacme::parse_command_line({"issue",
                                                     "--directory=https://ca/dir",
                                                     "--email",
                                                     "ops@a.test",
                                                     "--storage",
                                                     "st",
                                                     "--ca-file=ca.pem",
                                                     "--insecure",
                                                     "--resolver",
                                                     "127.0.0.1:5353",
                                                     "--resolver=10.0.0.1",
                                                     "--resolver=[::1]:53",
                                                     "--dns-hook",
                                                     "hook",
                                                     "-d",
                                                     "a.test",
                                                     "-d*.a.test",
                                                     "--domain=b.test",
                                                     "--propagation-timeout",
                                                     "0",
                                                     "--propagation-interval=2",
                                                     "--hook-timeout=7",
                                                     "--skip-propagation-check",
                                                     "--no-follow-cname",
                                                     "--dns-port=5300",
                                                     "--profile=shortlived",
                                                     "--key-type",
                                                     "rsa3072",
                                                     "--reuse-key",
                                                     "--no-fast",
                                                     "--eab-kid",
                                                     "kid-1",
                                                     "--eab-hmac-key-file=eab.key",
                                                     "--deploy-hook",
                                                     "systemctl reload nginx",
                                                     "--post-hook=systemctl reload haproxy",
                                                     "--account-dir",
                                                     "/srv/accounts",
                                                     "--quiet",
                                                     "--json"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
  const auto& o = cl.issue;
  EXPECT_EQ(o.directory_url, "https://ca/dir");
  EXPECT_EQ(o.email.value_or(""), "ops@a.test");
  EXPECT_EQ(o.storage_dir.value_or(""), "st");
  EXPECT_EQ(o.ca_file.value_or(""), "ca.pem");
  EXPECT_TRUE(o.insecure && o.quiet && o.json);
  EXPECT_EQ(o.propagation_check, qvacme::PropagationMode::kNone);
  EXPECT_FALSE(o.follow_cname);
  EXPECT_EQ(o.dns_port, 5300);
  EXPECT_EQ(o.resolvers, (std::vector<std::string>{"127.0.0.1:5353", "10.0.0.1", "[::1]:53"}));
  EXPECT_EQ(o.dns_hook, "hook");
  EXPECT_EQ(o.domains, (std::vector<std::string>{"a.test", "*.a.test", "b.test"}));
  EXPECT_EQ(o.propagation_timeout, 0);
  EXPECT_EQ(o.propagation_interval, 2);
  EXPECT_EQ(o.hook_timeout, 7);
  EXPECT_EQ(o.profile.value_or(""), "shortlived");
  EXPECT_EQ(o.key_type.value_or(""), "rsa3072");
  EXPECT_TRUE(o.reuse_key);
  EXPECT_FALSE(o.fast);
  EXPECT_EQ(o.eab_kid.value_or(""), "kid-1");
  EXPECT_EQ(o.eab_hmac_key_file.value_or(""), "eab.key");
  EXPECT_EQ(o.deploy_hook.value_or(""), "systemctl reload nginx");
  EXPECT_EQ(o.post_hook.value_or(""), "systemctl reload haproxy");
  EXPECT_EQ(o.account_dir.value_or(""), "/srv/accounts");

  const CommandLine defaults = qvacme::parse_command_line(kMinimal);
  ASSERT_EQ(defaults.kind, CommandLine::Kind::kIssue) << defaults.error;
  EXPECT_EQ(defaults.issue.propagation_timeout, 120);
  EXPECT_EQ(defaults.issue.propagation_interval, 5);
  EXPECT_EQ(defaults.issue.hook_timeout, 120);
  EXPECT_FALSE(defaults.issue.email || defaults.issue.storage_dir || defaults.issue.ca_file ||
               defaults.issue.profile || defaults.issue.eab_kid || defaults.issue.deploy_hook ||
               defaults.issue.key_type || defaults.issue.reuse_key || defaults.issue.post_hook ||
               defaults.issue.account_dir || defaults.issue.account_key);
  EXPECT_EQ(defaults.issue.propagation_check, qvacme::PropagationMode::kAuthoritative);
  EXPECT_TRUE(defaults.issue.follow_cname);
  EXPECT_TRUE(defaults.issue.fast);
  EXPECT_EQ(defaults.issue.dns_port, 53);

  // --skip-propagation-check is another spelling of none; the last one given counts.
  const struct {
    std::vector<std::string> extra;
    qvacme::PropagationMode mode;
  } modes[] = {
      {{"--propagation-check", "resolvers"}, qvacme::PropagationMode::kResolvers},
      {{"--propagation-check=none"}, qvacme::PropagationMode::kNone},
      {{"--skip-propagation-check", "--propagation-check", "authoritative"}, qvacme::PropagationMode::kAuthoritative},
      {{"--propagation-check", "resolvers", "--skip-propagation-check"}, qvacme::PropagationMode::kNone},
  };
  for (const auto& m : modes) {
    const CommandLine cl = qvacme::parse_command_line(minimal_plus(m.extra));
    ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
    EXPECT_EQ(cl.issue.propagation_check, m.mode) << m.extra.back();
  }
}

TEST(QvacmeOptions, ServerNamesTheWellKnownAuthorities) {
  const char* const le = "https://acme-v02.api.letsencrypt.org/directory";
  const char* const le_staging = "https://acme-staging-v02.api.letsencrypt.org/directory";
  const struct {
    const char* server;
    bool staging;
    const char* directory;  // "" when refused
  } cases[] = {
      {"letsencrypt", false, le},
      {"letsencrypt", true, le_staging},
      {"letsencrypt-staging", false, le_staging},
      {"letsencrypt-staging", true, le_staging},
      {le, true, le_staging},  // a known URL has its staging counterpart too
      {"google", true, "https://dv.acme-v02.test-api.pki.goog/directory"},
      {"buypass", true, "https://api.test4.buypass.no/acme/directory"},
      {"zerossl", false, "https://acme.zerossl.com/v2/DV90"},
      {"sslcom", false, "https://acme.ssl.com/sslcom-dv-ecc"},
      {"https://127.0.0.1:14000/dir", false, "https://127.0.0.1:14000/dir"},
      {"https://127.0.0.1:14000/dir", true, ""},
      {"zerossl", true, ""},
      {"sslcom-rsa", true, ""},
      {"LetsEncrypt", false, ""},
      {"http://127.0.0.1/dir", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "--server", c.server, "--dns-hook", "h", "-d", "a.test"};
    if (c.staging) args.push_back("--staging");
    const CommandLine cl = qvacme::parse_command_line(args);
    const std::string what = std::string(c.server) + (c.staging ? " --staging" : "");
    if (!*c.directory) {
      EXPECT_EQ(cl.kind, CommandLine::Kind::kBadUsage) << what;
      continue;
    }
    ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << what << ": " << cl.error;
    EXPECT_EQ(cl.issue.directory_url, c.directory) << what;
  }
  // Each one is named in --help, and show tells the staging ones by their URL.
  const std::string usage = qvacme::usage_text();
  const auto listed = [&usage](const std::string& name) {
    for (const char* after : {",", "\n", " "})
      if (usage.find(" " + name + after) != std::string::npos) return true;
    return false;
  };
  for (const qvacme::Authority* a = qvacme::known_authorities(); a->name; ++a) {
    EXPECT_TRUE(listed(a->name)) << a->name;
    EXPECT_EQ(qvacme::is_staging_directory(a->url), a->is_staging) << a->name;
    std::string why;
    if (a->staging) {
      EXPECT_TRUE(qvacme::is_staging_directory(qvacme::directory_for(a->name, true, why))) << a->name;
    }
  }
  EXPECT_FALSE(qvacme::is_staging_directory("https://127.0.0.1:14000/dir"));
}

TEST(QvacmeOptions, RenewAndShow) {
  CommandLine cl = qvacme::parse_command_line({"renew", "--storage", "/var/lib/acme/a"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRenew) << cl.error;
  EXPECT_EQ(cl.renew.storage_dir.value_or(""), "/var/lib/acme/a");
  EXPECT_FALSE(cl.renew.all_root || cl.renew.days || cl.renew.force || cl.renew.quiet || cl.renew.json);
  EXPECT_EQ(cl.renew.jobs, 1);

  cl = qvacme::parse_command_line({"renew", "--all=/srv/acme", "--jobs", "4", "--days=30", "--quiet", "--json"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRenew) << cl.error;
  EXPECT_EQ(cl.renew.all_root.value_or(""), "/srv/acme");
  EXPECT_EQ(cl.renew.jobs, 4);
  EXPECT_EQ(cl.renew.days.value_or(0), 30);
  EXPECT_TRUE(cl.renew.quiet && cl.renew.json);
  EXPECT_TRUE(qvacme::parse_command_line({"renew", "--storage", "d", "--force"}).renew.force);
  EXPECT_FALSE(cl.renew.post_hook || cl.renew.no_post_hook);
  cl = qvacme::parse_command_line({"renew", "--all", "r", "--post-hook", "systemctl reload nginx"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRenew) << cl.error;
  EXPECT_EQ(cl.renew.post_hook.value_or(""), "systemctl reload nginx");
  EXPECT_TRUE(qvacme::parse_command_line({"renew", "--no-post-hook"}).renew.no_post_hook);

  cl = qvacme::parse_command_line({"account", "migrate", "--all", "/srv/acme", "--account-dir=/srv/accounts"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kAccountMigrate) << cl.error;
  EXPECT_EQ(cl.migrate.all_root.value_or(""), "/srv/acme");
  EXPECT_EQ(cl.migrate.account_dir.value_or(""), "/srv/accounts");
  cl = qvacme::parse_command_line({"account", "migrate"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kAccountMigrate) << cl.error;
  EXPECT_EQ(cl.migrate.storage_dir.value_or(""), ".");
  EXPECT_FALSE(cl.migrate.account_dir);

  cl = qvacme::parse_command_line({"show", "--all", "/srv/acme", "--json"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kShow) << cl.error;
  EXPECT_EQ(cl.show.all_root.value_or(""), "/srv/acme");
  EXPECT_EQ(cl.show.format, qvacme::ShowFormat::kJson);
  // --json is --format json, and may come with it.
  const std::pair<std::vector<std::string>, qvacme::ShowFormat> formats[] = {
      {{"show"}, qvacme::ShowFormat::kText},
      {{"show", "--format", "text"}, qvacme::ShowFormat::kText},
      {{"show", "--format=json"}, qvacme::ShowFormat::kJson},
      {{"show", "--format", "json", "--json"}, qvacme::ShowFormat::kJson},
      {{"show", "--all", "r", "--format", "prometheus"}, qvacme::ShowFormat::kPrometheus},
  };
  for (const auto& [args, format] : formats) {
    cl = qvacme::parse_command_line(args);
    ASSERT_EQ(cl.kind, CommandLine::Kind::kShow) << cl.error;
    EXPECT_EQ(cl.show.format, format) << args.back();
  }
  EXPECT_FALSE(qvacme::parse_command_line({"renew"}).renew.metrics_file);
  cl = qvacme::parse_command_line({"renew", "--all", "r", "--metrics-file", "/var/lib/textfile/qvacme.prom"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRenew) << cl.error;
  EXPECT_EQ(cl.renew.metrics_file.value_or(""), "/var/lib/textfile/qvacme.prom");
  EXPECT_EQ(qvacme::parse_command_line({"show", "--storage=d"}).show.storage_dir.value_or(""), "d");
  // Neither --storage nor --all: the working directory, as for issue.
  EXPECT_EQ(qvacme::parse_command_line({"show"}).show.storage_dir.value_or(""), ".");
  EXPECT_EQ(qvacme::parse_command_line({"renew", "--force"}).renew.storage_dir.value_or(""), ".");
  cl = qvacme::parse_command_line({"check", "--all", "/srv/acme", "--json"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kCheck) << cl.error;
  EXPECT_EQ(cl.check.all_root.value_or(""), "/srv/acme");
  EXPECT_TRUE(cl.check.json);
  EXPECT_EQ(qvacme::parse_command_line({"check"}).check.storage_dir.value_or(""), ".");
  cl = qvacme::parse_command_line({"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h", "-d", "a.test", "--dry-run"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
  EXPECT_TRUE(cl.issue.dry_run);
  EXPECT_FALSE(qvacme::parse_command_line({"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h", "-d", "a.test"}).issue.dry_run);
  for (const auto& args : std::vector<std::vector<std::string>>{{"renew", "--help"}, {"show", "-h"}, {"check", "-h"}})
    EXPECT_EQ(qvacme::parse_command_line(args).kind, CommandLine::Kind::kHelp);
}

TEST(QvacmeOptions, RevokeAndAccount) {
  CommandLine cl = qvacme::parse_command_line({"revoke"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRevoke) << cl.error;
  EXPECT_EQ(cl.revoke.storage_dir, ".");
  EXPECT_EQ(cl.revoke.reason, "unspecified");
  EXPECT_EQ(cl.revoke.reason_code, 0);
  const std::pair<const char*, int> reasons[] = {
      {"unspecified", 0}, {"keyCompromise", 1}, {"affiliationChanged", 3}, {"superseded", 4},
      {"cessationOfOperation", 5}};
  for (const auto& [name, code] : reasons) {
    cl = qvacme::parse_command_line({"revoke", "--storage=/srv/a", "--reason", name});
    ASSERT_EQ(cl.kind, CommandLine::Kind::kRevoke) << cl.error;
    EXPECT_EQ(cl.revoke.storage_dir, "/srv/a");
    EXPECT_EQ(cl.revoke.reason, name);
    EXPECT_EQ(cl.revoke.reason_code, code) << name;
  }
  cl = qvacme::parse_command_line({"retire", "--storage", "/srv/a"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kRetire) << cl.error;
  EXPECT_EQ(cl.retire.storage_dir, "/srv/a");
  EXPECT_EQ(qvacme::parse_command_line({"retire"}).retire.storage_dir, ".");
  EXPECT_EQ(qvacme::parse_command_line({"retire", "-h"}).kind, CommandLine::Kind::kHelp);
  // Any case, kept in the RFC's spelling.
  for (const char* spelled : {"keycompromise", "KEYCOMPROMISE", "KeyCompromise"}) {
    cl = qvacme::parse_command_line({"revoke", "--reason", spelled});
    ASSERT_EQ(cl.kind, CommandLine::Kind::kRevoke) << cl.error;
    EXPECT_EQ(cl.revoke.reason, "keyCompromise") << spelled;
    EXPECT_EQ(cl.revoke.reason_code, 1) << spelled;
  }

  const struct {
    std::vector<std::string> args;
    std::string verb;
    std::vector<std::string> emails;
    bool yes;
  } accounts[] = {
      {{"account", "show"}, "show", {}, false},
      {{"account", "key-rollover", "--storage", "d"}, "key-rollover", {}, false},
      {{"account", "deactivate", "--yes"}, "deactivate", {}, true},
      {{"account", "update", "--email", "a@b.test", "--email=c@d.test"}, "update", {"a@b.test", "c@d.test"}, false},
      // One empty address: no contacts at all.
      {{"account", "update", "--email="}, "update", {}, false},
  };
  for (const auto& a : accounts) {
    cl = qvacme::parse_command_line(a.args);
    ASSERT_EQ(cl.kind, CommandLine::Kind::kAccount) << cl.error;
    EXPECT_EQ(cl.account.verb, a.verb);
    EXPECT_EQ(cl.account.emails, a.emails) << a.verb;
    EXPECT_EQ(cl.account.yes, a.yes) << a.verb;
  }
  EXPECT_EQ(qvacme::parse_command_line({"account", "key-rollover", "--storage", "d"}).account.storage_dir, "d");
  EXPECT_TRUE(qvacme::parse_command_line({"account", "show", "--json"}).account.json);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"revoke", "-h"}, {"account", "--help"}, {"account", "update", "-h"}})
    EXPECT_EQ(qvacme::parse_command_line(args).kind, CommandLine::Kind::kHelp) << args[1];
}

TEST(QvacmeOptions, HelpAndVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"issue", "--help"}, minimal_plus({"-h"})})
    EXPECT_EQ(qvacme::parse_command_line(args).kind, CommandLine::Kind::kHelp) << args.back();
  EXPECT_EQ(qvacme::parse_command_line({"--version"}).kind, CommandLine::Kind::kVersion);
}

// The conventions every command shares: its own --help, the short forms
// where the long one exists, and -- ending the options.
TEST(QvacmeOptions, ConventionsOfEveryCommand) {
  const struct {
    std::vector<std::string> args;
    CommandLine::Kind kind;
    const char* help_for;  // for kHelp; the error's start for kBadUsage
  } cases[] = {
      {{"--help"}, CommandLine::Kind::kHelp, nullptr},
      {{"help", "renew"}, CommandLine::Kind::kHelp, "renew"},
      {{"renew", "--help"}, CommandLine::Kind::kHelp, "renew"},
      {{"show", "-h"}, CommandLine::Kind::kHelp, "show"},
      {{"check", "--verbose", "--help"}, CommandLine::Kind::kHelp, "check"},
      {minimal_plus({"--help"}), CommandLine::Kind::kHelp, "issue"},
      {{"-V"}, CommandLine::Kind::kVersion, nullptr},
      {{"renew", "-q", "-v", "--"}, CommandLine::Kind::kRenew, nullptr},
      {{"renew", "--", "--force"}, CommandLine::Kind::kBadUsage, "unexpected argument \"--force\""},
      {{"renew", "--", "-h"}, CommandLine::Kind::kBadUsage, "unexpected argument \"-h\""},
      {{"renew", "-qv"}, CommandLine::Kind::kBadUsage, "unknown option -qv"},
      {{"show", "-q"}, CommandLine::Kind::kBadUsage, "unknown option -q"},
      {{"show", "-v"}, CommandLine::Kind::kBadUsage, "unknown option -v"},
      {{"renew", "-d", "a.test"}, CommandLine::Kind::kBadUsage, "unknown option -d"},
      {{"renew", "-V"}, CommandLine::Kind::kBadUsage, "unknown option -V"},
      {{"renew", "--help=yes"}, CommandLine::Kind::kBadUsage, "--help takes no value"},
  };
  for (const auto& c : cases) {
    const CommandLine cl = qvacme::parse_command_line(c.args);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    ASSERT_EQ(cl.kind, c.kind) << what << cl.error;
    if (c.kind == CommandLine::Kind::kHelp) {
      EXPECT_STREQ(cl.help_for ? cl.help_for : "(all)", c.help_for ? c.help_for : "(all)") << what;
    } else if (c.kind == CommandLine::Kind::kBadUsage) {
      EXPECT_EQ(cl.error, c.help_for) << what;
    }
  }
  CommandLine cl = qvacme::parse_command_line(minimal_plus({"-q", "-v", "-dz.test", "--"}));
  ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
  EXPECT_TRUE(cl.issue.quiet && cl.issue.verbose);
  EXPECT_EQ(cl.issue.domains.back(), "z.test");
  cl = qvacme::parse_command_line({"renew", "-q", "--verbose"});
  EXPECT_TRUE(cl.renew.quiet && cl.renew.verbose);
  EXPECT_TRUE(qvacme::parse_command_line({"check", "-v"}).check.verbose);
  // A value that looks like an option is still the value.
  cl = qvacme::parse_command_line(minimal_plus({"--email", "--"}));
  ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
  EXPECT_EQ(cl.issue.email.value_or(""), "--");

  // A command's help holds its own options and none of the others'.
  const std::string renew = qvacme::usage_text("renew"), all = qvacme::usage_text();
  EXPECT_EQ(renew.rfind("usage: qvacme renew ", 0), 0u) << renew;
  EXPECT_NE(renew.find("--jobs N"), std::string::npos);
  EXPECT_EQ(renew.find("--dns-hook"), std::string::npos);
  EXPECT_EQ(qvacme::usage_text("show").find("--jobs"), std::string::npos);
  for (const char* part : {"--dns-hook", "--jobs N", "qvacme show prints", "qvacme check tells", "Exit status"})
    EXPECT_NE(all.find(part), std::string::npos) << part;
}

TEST(QvacmeCli, DnsZoneMapsAZoneToAProviderAndItsCredentials) {
  const CommandLine cl = qvacme::parse_command_line({"issue", "--directory", "https://ca.test/dir", "--dns-zone",
                                                     "Example.ORG.=cloudflare:/etc/q/cf.env", "--dns-zone",
                                                     "example.net=rfc2136", "-d", "example.org", "-d", "example.net"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
  ASSERT_EQ(cl.issue.dns_zones.size(), 2u);
  EXPECT_EQ(cl.issue.dns_zones[0].zone, "example.org");
  EXPECT_EQ(cl.issue.dns_zones[0].provider, "cloudflare");
  EXPECT_EQ(cl.issue.dns_zones[0].credentials.value_or(""), "/etc/q/cf.env");
  EXPECT_EQ(cl.issue.dns_zones[1].provider, "rfc2136");
  EXPECT_FALSE(cl.issue.dns_zones[1].credentials);
}

TEST(QvacmeCli, DnsTestTakesTheProviderOptionsOfIssue) {
  const CommandLine cl = qvacme::parse_command_line({"dns-test", "--dns", "rfc2136", "--dns-credentials", "/etc/q/tsig.env",
                                             "-d", "a.test", "-d", "*.a.test", "--resolver", "127.0.0.1:5353",
                                             "--propagation-timeout", "7", "--storage", "/s", "--json"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kDnsTest) << cl.error;
  EXPECT_EQ(cl.issue.dns_provider.value_or(""), "rfc2136");
  EXPECT_EQ(cl.issue.dns_credentials.value_or(""), "/etc/q/tsig.env");
  EXPECT_EQ(cl.issue.domains, (std::vector<std::string>{"a.test", "*.a.test"}));
  EXPECT_EQ(cl.issue.propagation_timeout, 7);
  EXPECT_EQ(cl.issue.storage_dir.value_or(""), "/s");
  EXPECT_TRUE(cl.issue.json);
  const CommandLine help = qvacme::parse_command_line({"dns-test", "--help"});
  ASSERT_EQ(help.kind, CommandLine::Kind::kHelp);
  EXPECT_STREQ(help.help_for, "dns-test");
  EXPECT_NE(qvacme::usage_text("dns-test").find("--dns-credentials"), std::string::npos);
}

TEST(QvacmeOptions, RejectsBadUsage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"issue", "--dns-hook", "h", "-d", "a.test"}, "--server or --directory is required"},
      {{"issue", "--staging", "--dns-hook", "h", "-d", "a.test"}, "--server or --directory is required"},
      {minimal_plus({"--server", "letsencrypt"}), "--server and --directory do not go together"},
      {minimal_plus({"--staging"}), "--staging: https://127.0.0.1:1/dir has no staging directory known to qvacme"},
      {{"issue", "--server", "", "--dns-hook", "h", "-d", "a.test"}, "--server wants a value"},
      {{"issue", "--server", "lets-encrypt", "--dns-hook", "h", "-d", "a.test"},
       "--server wants an https:// directory URL or one of letsencrypt, letsencrypt-staging, zerossl"},
      {{"issue", "--server", "zerossl", "--staging", "--dns-hook", "h", "-d", "a.test"},
       "--staging: zerossl has no staging directory known to qvacme (known: letsencrypt, google, buypass)"},
      {{"issue", "--directory", "https://ca.test/dir", "-d", "a.test"}, "--dns-hook, --dns or --dns-zone is required"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns", "rfc2136", "--dns-hook", "h", "-d", "a.test"},
       "--dns-hook and --dns rfc2136 do not go together"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h", "--dns-credentials", "c", "-d", "a.test"},
       "--dns-credentials goes with --dns"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns=", "-d", "a.test"}, "--dns wants a value"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns", "powerdns", "--dns-credentials", "a\"b", "-d", "a.test"},
       "--dns-credentials: quotes"},
      {{"dns-providers", "extra"}, "dns-providers takes no arguments"},
      {minimal_plus({"--dns-zone", "example.org"}), "--dns-zone wants ZONE=PROVIDER or ZONE=PROVIDER:FILE, not \"example.org\""},
      {minimal_plus({"--dns-zone", "example.org="}), "--dns-zone wants ZONE=PROVIDER"},
      {minimal_plus({"--dns-zone", "exa_mple.org=rfc2136"}), "--dns-zone wants ZONE=PROVIDER"},
      {minimal_plus({"--dns-zone", "example.org=rfc2136:"}), "--dns-zone wants ZONE=PROVIDER"},
      {minimal_plus({"--dns-zone", "example.org=rfc2136", "--dns-zone", "Example.org.=powerdns:/p"}),
       "--dns-zone example.org is given twice"},
      // dns-test takes the options of issue that make and try a provider, no others.
      {{"dns-test", "-d", "a.test"}, "dns-test: --dns, --dns-hook or --dns-zone is required"},
      {{"dns-test", "--dns", "rfc2136"}, "dns-test: at least one -d NAME is required"},
      {{"dns-test", "--dns", "rfc2136", "-d", "a.test", "--directory", "https://ca.test/dir"}, "unknown option --directory"},
      {{"dns-test", "--dns", "rfc2136", "-d", "a.test", "--dry-run"}, "unknown option --dry-run"},
      {{"dns-test", "--dns-hook", "h", "--dns-credentials", "c", "-d", "a.test"}, "--dns-credentials goes with --dns"},
      {{"dns-test", "--dns", "rfc2136", "-d", "a_b.test"}, "-d \"a_b.test\": character '_' not allowed"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h"}, "-d NAME is required"},
      {minimal_plus({"--challenge", "http-01"}), "--challenge wants dns-01 or dns-persist-01, not \"http-01\""},
      {minimal_plus({"--persist-until", "2099-01-01T00:00:00Z"}), "--persist-until goes with --challenge dns-persist-01"},
      {{"persist", "--directory", "https://ca.test/dir", "-d", "a.test", "--persist-until", "2099-01-01"},
       "--persist-until wants an RFC 3339 time such as 2030-01-01T00:00:00Z, not \"2099-01-01\""},
      {{"persist", "--directory", "https://ca.test/dir", "-d", "a.test", "--persist-until", "1970-01-01T00:00:00Z"},
       "--persist-until wants an RFC 3339 time"},
      {{"persist", "--directory", "https://ca.test/dir", "-d", "a.test", "--persist-until", "10000-01-01T00:00:00Z"},
       "--persist-until wants an RFC 3339 time"},
      {minimal_plus({"--check"}), "--check belongs to qvacme persist"},
      {{"persist", "--directory", "https://ca.test/dir"}, "-d NAME is required"},
      {{"issue", "--directory", "http://127.0.0.1/dir", "--dns-hook", "h", "-d", "a.test"},
       "--directory wants an https:// directory URL, not \"http://127.0.0.1/dir\""},
      {minimal_plus({"--bogus"}), "unknown option --bogus"},
      {minimal_plus({"-x"}), "unknown option -x"},
      {minimal_plus({"stray"}), "unexpected argument"},
      {minimal_plus({"--email"}), "--email wants a value"},
      {minimal_plus({"-d"}), "--domain wants a value"},
      {minimal_plus({"-d", ""}), "-d wants a name"},
      {minimal_plus({"--quiet=yes"}), "takes no value"},
      {minimal_plus({"--propagation-timeout", "soon"}), "--propagation-timeout wants"},
      {minimal_plus({"--propagation-timeout", "-1"}), "--propagation-timeout wants"},
      {minimal_plus({"--propagation-interval", "0"}), "--propagation-interval wants"},
      {minimal_plus({"--hook-timeout", "0"}), "--hook-timeout wants a whole number of seconds, at least 1"},
      {minimal_plus({"--hook-timeout=1.5"}), "--hook-timeout wants"},
      {minimal_plus({"--hook-timeout", "86401"}), "--hook-timeout wants"},
      {minimal_plus({"--hook-timeout"}), "--hook-timeout wants a value"},
      {minimal_plus({"--resolver", "localhost"}), "--resolver wants"},
      {minimal_plus({"--resolver", "127.0.0.1:70000"}), "--resolver wants"},
      {minimal_plus({"--resolver", "[::1]:70000"}), "--resolver wants IPv4[:PORT] or [IPv6][:PORT], not \"[::1]:70000\""},
      {minimal_plus({"--resolver", "[::1"}), "--resolver wants"},
      {minimal_plus({"--resolver", "[127.0.0.1]"}), "--resolver wants"},
      {minimal_plus({"--resolver", "::1:53:x"}), "--resolver wants"},
      {minimal_plus({"--resolver=1.1.1.1", "--resolver=1.1.1.2", "--resolver=1.1.1.3", "--resolver=1.1.1.4",
                     "--resolver=1.1.1.5"}),
       "at most 4"},
      {minimal_plus({"--propagation-check", "dig"}), "--propagation-check wants authoritative, resolvers or none"},
      {minimal_plus({"--dns-port", "0"}), "--dns-port wants a port number"},
      {minimal_plus({"--dns-port", "65536"}), "--dns-port wants a port number"},
      {minimal_plus({"--storage", "a\\b"}), "--storage: quotes"},
      {minimal_plus({"--ca-file", "a\"b"}), "--ca-file: quotes"},
      // Texts kept in qvacme.json or handed to the library come back as given
      // only when they are UTF-8.
      {minimal_plus({"--storage", "st\xff\xfe"}),
       "--storage: quotes, backslashes, control characters and bytes that are not UTF-8 are not supported"},
      {{"issue", "--directory", "https://ca/\xc0\xaf" "dir", "--dns-hook", "h", "-d", "a.test"}, "--directory: quotes"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns-hook", "/opt/hook\xe2\x82", "-d", "a.test"}, "--dns-hook: not valid UTF-8"},
      {minimal_plus({"--deploy-hook", "reload \xff"}), "--deploy-hook: not valid UTF-8"},
      {minimal_plus({"--email", "ops@\xed\xa0\x80.test"}), "--email: not valid UTF-8"},
      {minimal_plus({"--profile", "\x80"}), "--profile: not valid UTF-8"},
      {{"renew", "--storage", "\xff\xfe"}, "--storage: quotes"},
      {minimal_plus({"--eab-kid", "kid"}), "--eab-kid and --eab-hmac-key-file go together"},
      {minimal_plus({"--eab-hmac-key-file", "f"}), "--eab-kid and --eab-hmac-key-file go together"},
      {minimal_plus({"--profile="}), "--profile wants a value"},
      {minimal_plus({"--key-type", "rsa1024"}),
       "--key-type wants ec256, ec384, rsa2048, rsa3072 or rsa4096, not \"rsa1024\""},
      {minimal_plus({"--key-type="}), "--key-type wants ec256"},
      {minimal_plus({"--reuse-key=yes"}), "--reuse-key takes no value"},
      {minimal_plus({"--no-fast=yes"}), "--no-fast takes no value"},
      {minimal_plus({"--deploy-hook", ""}), "--deploy-hook wants a value"},
      {{"renew", "--storage", "a", "--all", "b"}, "--storage and --all do not go together"},
      {{"renew", "--storage", ""}, "--storage wants a directory"},
      {{"renew", "--storage", "a\"b"}, "--storage: quotes"},
      {{"renew", "--storage", "a", "--jobs", "2"}, "--jobs goes with --all"},
      {{"renew", "--all", "r", "--jobs", "0"}, "--jobs wants a whole number of directories, at least 1 and at most 64"},
      {{"renew", "--all", "r", "--jobs", "65"}, "--jobs wants"},
      {{"renew", "--storage", "a", "--days", "0"}, "--days wants a whole number of days, at least 1"},
      {{"renew", "--storage", "a", "--days", "x"}, "--days wants"},
      {{"renew", "--storage", "a", "--days", "3", "--force"}, "--days and --force do not go together"},
      {{"renew", "--storage", "a", "-d", "a.test"}, "unknown option -d"},
      {{"renew", "--storage", "a", "--dns-hook", "h"}, "unknown option --dns-hook"},
      {{"renew", "--storage", "a", "--force=yes"}, "--force takes no value"},
      {{"show", "--storage", "a", "--force"}, "unknown option --force"},
      {{"show", "--storage", "a", "extra"}, "unexpected argument \"extra\""},
      {{"show", "--format", "yaml"}, "--format wants text, json or prometheus, not \"yaml\""},
      {{"show", "--format="}, "--format wants text, json or prometheus, not \"\""},
      {{"show", "--json", "--format", "prometheus"}, "--json and --format prometheus do not go together"},
      {{"show", "--store", "etcd://127.0.0.1:2379/f", "--all", "r"}, "--store and --all do not go together"},
      {{"show", "--store", "etcd://127.0.0.1:2379/f", "--storage", "d"}, "--store and --storage do not go together"},
      {{"show", "--store", "etcd://127.0.0.1:2379/f", "--format", "prometheus"},
       "--store and --format prometheus do not go together"},
      {{"renew", "--metrics-file="}, "--metrics-file wants a file"},
      {{"show", "--metrics-file", "m.prom"}, "unknown option --metrics-file"},
      {{"check", "--storage", "a", "--all", "b"}, "--storage and --all do not go together"},
      {{"check", "--storage", "a", "--force"}, "unknown option --force"},
      {{"check", "--all="}, "--all wants a directory"},
      {minimal_plus({"--post-hook="}), "--post-hook wants a value"},
      {minimal_plus({"--post-hook", "reload \xff"}), "--post-hook: not valid UTF-8"},
      {minimal_plus({"--account-dir", ""}), "--account-dir wants a value"},
      {minimal_plus({"--account-dir", "a\"b"}), "--account-dir: quotes"},
      {{"renew", "--post-hook", ""}, "--post-hook wants a value"},
      {{"renew", "--post-hook", "x", "--no-post-hook"}, "--post-hook and --no-post-hook do not go together"},
      {{"renew", "--no-post-hook=yes"}, "--no-post-hook takes no value"},
      {{"account", "migrate", "--storage", "a", "--all", "b"}, "--storage and --all do not go together"},
      {{"account", "migrate", "--account-dir="}, "--account-dir wants a directory"},
      {{"account", "migrate", "--account-dir", "a\\b"}, "--account-dir: quotes"},
      {{"account", "migrate", "--force"}, "unknown option --force"},
      {{"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h", "-d", "a.test", "--dry-run=yes"}, "--dry-run takes no value"},
      {{"revoke", "--reason", "key-compromise"},
       "--reason wants one of unspecified, keyCompromise, affiliationChanged, superseded, cessationOfOperation, "
       "not \"key-compromise\""},
      {{"revoke", "--reason", "removeFromCRL"}, "--reason wants one of"},  // RFC 5280's 8, not for an authority
      {{"revoke", "--reason", "2"}, "--reason wants one of"},
      {{"revoke", "--storage", ""}, "--storage wants a directory"},
      {{"revoke", "--storage", "a", "--all", "b"}, "unknown option --all"},
      {{"revoke", "--force"}, "unknown option --force"},
      {{"retire", "--all", "tree"}, "unknown option --all"},
      {{"retire", "--storage", ""}, "--storage wants a directory"},
      {{"account"}, "qvacme account wants one of show, update, key-rollover, deactivate"},
      {{"account", "remove"}, "wants one of show, update, key-rollover, deactivate, migrate, not \"remove\""},
      {{"account", "--storage", "d", "show"}, "not \"--storage\""},
      {{"account", "show", "--email", "a@b.test"}, "unknown option --email"},
      {{"account", "show", "--yes"}, "unknown option --yes"},
      {{"account", "key-rollover", "--yes"}, "unknown option --yes"},
      {{"account", "deactivate", "--email", "a@b.test"}, "unknown option --email"},
      {{"account", "deactivate", "--yes=1"}, "--yes takes no value"},
      {{"account", "update"}, "account update wants --email E (--email \"\" removes the contacts)"},
      {{"account", "update", "--email", "", "--email", "a@b.test"}, "--email \"\" removes the contacts, and goes alone"},
      {{"account", "update", "--email", "ops"}, "--email wants an address such as ops@example.org, not \"ops\""},
      {{"account", "update", "--email", "a@b.test,c@d.test"}, "--email wants an address"},
      {{"account", "update", "--email", "a@b.test", "stray"}, "unexpected argument \"stray\""},
      {{"account", "show", "--storage", "a\"b"}, "--storage: quotes"},
  };
  for (const auto& c : cases) {
    const CommandLine cl = qvacme::parse_command_line(c.args);
    EXPECT_EQ(cl.kind, CommandLine::Kind::kBadUsage) << c.message;
    EXPECT_NE(cl.error.find(c.message), std::string::npos) << cl.error;
  }
}

// Names are checked before anything is sent, rather than cut or refused by
// the library or the authority.
TEST(QvacmeOptions, AcmeDnsRegister) {
  CommandLine cl = qvacme::parse_command_line({"acme-dns", "register", "--api-url", "https://auth.example.org",
                                               "--credentials=/etc/qvacme/acme-dns", "-d", "a.test", "-d*.a.test",
                                               "--allow-from", "192.0.2.0/24", "--allow-from=2001:db8::/32",
                                               "--ca-file", "ca.pem"});
  ASSERT_EQ(cl.kind, CommandLine::Kind::kAcmeDnsRegister) << cl.error;
  EXPECT_EQ(cl.acme_dns.api_url, "https://auth.example.org");
  EXPECT_EQ(cl.acme_dns.credentials, "/etc/qvacme/acme-dns");
  EXPECT_EQ(cl.acme_dns.names, (std::vector<std::string>{"a.test", "*.a.test"}));
  EXPECT_EQ(cl.acme_dns.allow_from, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
  EXPECT_EQ(cl.acme_dns.ca_file.value_or(""), "ca.pem");
  for (const auto& args : std::vector<std::vector<std::string>>{{"acme-dns", "--help"}, {"acme-dns", "register", "-h"}})
    EXPECT_EQ(qvacme::parse_command_line(args).kind, CommandLine::Kind::kHelp);

  const struct {
    std::vector<std::string> args;
    const char* message;
  } bad[] = {
      {{"acme-dns"}, "acme-dns wants the subcommand register"},
      {{"acme-dns", "unregister"}, "acme-dns wants the subcommand register"},
      {{"acme-dns", "register", "--credentials", "f"}, "--api-url wants the server's http(s):// address"},
      {{"acme-dns", "register", "--api-url", "auth.example.org", "--credentials", "f"}, "--api-url wants"},
      {{"acme-dns", "register", "--api-url", "https://a"}, "--credentials FILE is required"},
      {{"acme-dns", "register", "--api-url", "https://a", "--credentials", "f", "--bogus"}, "unknown option --bogus"},
      {{"acme-dns", "register", "--api-url", "https://a", "--credentials", "f", "extra"}, "unexpected argument"},
  };
  for (const auto& c : bad) {
    cl = qvacme::parse_command_line(c.args);
    EXPECT_EQ(cl.kind, CommandLine::Kind::kBadUsage) << c.message;
    EXPECT_NE(cl.error.find(c.message), std::string::npos) << cl.error;
  }
}

TEST(QvacmeOptions, ChecksTheNames) {
  const std::string label63(63, 'a');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
  std::vector<std::string> sixteen, seventeen;
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back("n" + std::to_string(i) + ".test");
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  const struct {
    std::vector<std::string> names;
    const char* problem;  // "" when accepted
  } cases[] = {
      {{"a.test", "*.a.test", "A-1.b2.Test", "xn--bcher-kva.test", "localhost"}, ""},
      {{longest, label63 + ".test"}, ""},
      {sixteen, ""},
      {seventeen, "at most 16 -d names in one certificate, not 17"},
      {{std::string(300, 'a') + ".com"}, "304 characters, longer than a DNS name may be (253)"},
      {{longest + "b"}, "254 characters"},
      {{std::string(64, 'a') + ".test"}, "label of 64 characters, longer than 63"},
      {{"a..test"}, "\"a..test\": empty label"},
      {{".a.test"}, "empty label"},
      {{"a.test."}, "ends with a dot"},
      {{"a_b.test"}, "character '_' not allowed"},
      {{"a b.test"}, "character \\x20 not allowed"},
      {{"caf\xc3\xa9.test"}, "character \\xc3 not allowed"},
      {{"a/b.test"}, "character '/' not allowed"},
      {{"-a.test"}, "may not begin or end with a hyphen"},
      {{"a-.test"}, "may not begin or end with a hyphen"},
      {{"a.test", "b.test", "A.Test"}, "-d \"A.Test\" is given twice"},
      {{"*.a.test", "*.A.TEST"}, "given twice"},
      {{"a.*.test"}, "a wildcard may only be \"*.\" at the start"},
      {{"*a.test"}, "a wildcard may only be"},
      {{"**.a.test"}, "a wildcard may only be"},
      {{"*"}, "a wildcard may only be"},
      {{"*."}, "ends with a dot"},
      // dns-01 proves names only.
      {{"192.0.2.1"}, "-d \"192.0.2.1\": an IP address, which dns-01 cannot prove (give DNS names only)"},
      {{"a.test", "127.0.0.1"}, "an IP address"},
      {{"2001:db8::1"}, "an IP address"},
      {{"::1"}, "an IP address"},
      {{"::ffff:192.0.2.1"}, "an IP address"},
      {{"192.0.2.1.test", "1.2.3.test", "1-2-3-4.test"}, ""},
      {{"256.1.1.1"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "--directory", "https://ca.test/dir", "--dns-hook", "h"};
    for (const auto& n : c.names) args.insert(args.end(), {"-d", n});
    const CommandLine cl = qvacme::parse_command_line(args);
    if (!*c.problem) {
      EXPECT_EQ(cl.kind, CommandLine::Kind::kIssue) << cl.error;
      EXPECT_EQ(cl.issue.domains, c.names);
      continue;
    }
    EXPECT_EQ(cl.kind, CommandLine::Kind::kBadUsage) << c.problem;
    EXPECT_NE(cl.error.find(c.problem), std::string::npos) << cl.error;
  }
  // A long name is shown shortened.
  const CommandLine cl = qvacme::parse_command_line(minimal_plus({"-d", std::string(300, 'a') + ".com"}));
  EXPECT_EQ(cl.error,
            "-d \"" + std::string(60, 'a') + "...\": 304 characters, longer than a DNS name may be (253)");
  // Shortened on a character: "a" and twenty "é" (two bytes each) fit.
  std::string accents = "a";
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  const CommandLine wide = qvacme::parse_command_line(minimal_plus({"-d", accents + ".com"}));
  std::string kept = "a";
  for (int i = 0; i < 29; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(wide.error, "-d \"" + kept + "...\": 305 characters, longer than a DNS name may be (253)");
  EXPECT_TRUE(qvacme::valid_utf8(wide.error));
}

TEST(QvacmeJson, ReadsAndWritesEveryKindOfValue) {
  qvacme::JsonValue v;
  ASSERT_TRUE(qvacme::parse_json(
      " {\"s\":\"a\\u00e9\\n\",\"n\":-1.5e3,\"t\":true,\"f\":false,\"z\":null,\"a\":[1,[],{}],\"o\":{\"k\":\"v\"},\"s\":\"2\"} ",
      v));
  ASSERT_TRUE(v.is(qvacme::JsonValue::Type::kObject));
  EXPECT_EQ(v.string_or("s"), "a\xc3\xa9\n");  // the first of two members of one name
  EXPECT_EQ(v.find("n")->text, "-1.5e3");
  EXPECT_EQ(v.find("t")->text, "true");
  EXPECT_TRUE(v.find("z")->is(qvacme::JsonValue::Type::kNull));
  EXPECT_EQ(v.find("a")->items.size(), 3u);
  EXPECT_EQ(v.find("o")->string_or("k"), "v");
  EXPECT_EQ(v.string_or("n", "fallback"), "fallback");
  EXPECT_EQ(v.find("missing"), nullptr);

  const std::string whole = "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null,\"d\":false}}";
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(qvacme::parse_json(whole.substr(0, n), v)) << whole.substr(0, n);
  EXPECT_TRUE(qvacme::parse_json(whole, v));
  for (const char* bad : {"01", "1.", "-", "1e", "tru", "nul", "{\"a\"}", "{\"a\":1,}", "[1,]", "{1:2}", "\"\x01\"",
                          "[] []", "\"\\x\""})
    EXPECT_FALSE(qvacme::parse_json(bad, v)) << bad;
  EXPECT_TRUE(qvacme::parse_json(std::string(32, '[') + std::string(32, ']'), v));
  EXPECT_FALSE(qvacme::parse_json(std::string(34, '[') + std::string(34, ']'), v));

  // What the writer makes, the reader and Python's json read back.
  const std::string nasty = "q\"b\\s\n\x01\xc3\xa9";
  for (const bool pretty : {false, true}) {
    qvacme::JsonWriter w(pretty);
    w.begin_object().key("s").string(nasty).key("n").number(-42).key("b").boolean(true).key("z").null();
    w.strings("list", {"a", nasty}).key("empty").begin_array().end_array().key("o").begin_object().end_object();
    w.end_object();
    ASSERT_TRUE(qvacme::parse_json(w.text(), v)) << w.text();
    EXPECT_EQ(v.string_or("s"), nasty);
    EXPECT_EQ(qvtest::json_eval(w.text(), "[d['n'], d['b'], d['z'], d['list'][1] == d['s'], d['empty'], d['o']]"),
              "[-42, true, null, true, [], {}]");
    EXPECT_EQ(w.text().find('\n') != std::string::npos, pretty) << w.text();
  }
}

// A library document printed by --json: "format" first, then every member
// as the library wrote it, numbers with their own text, nesting kept.
TEST(QvacmeJson, LibraryDocumentsGetTheirFormatFirst) {
  const struct {
    const char* library;
    const char* document;
  } cases[] = {
      {"{\"account_url\":\"https://a\\/1\",\"status\":\"valid\",\"contact\":[\"mailto:o@a.test\"]}",
       "{\"format\":1,\"account_url\":\"https://a/1\",\"status\":\"valid\",\"contact\":[\"mailto:o@a.test\"]}"},
      {"{\"n\":-1.50e3,\"t\":true,\"z\":null,\"o\":{\"a\":[[],{}]}}",
       "{\"format\":1,\"n\":-1.50e3,\"t\":true,\"z\":null,\"o\":{\"a\":[[],{}]}}"},
      {"{}", "{\"format\":1}"},
      {"", "{\"format\":1}"},                              // a document the library could not make
      {"[1]", "{\"format\":1}"},
      {"{\"a\":1", "{\"format\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::document_of(c.library), c.document) << c.library;
}

TEST(QvacmeJson, WritesValidUtf8WhateverItIsGiven) {
  // Each byte that does not begin a UTF-8 sequence becomes U+FFFD; what is
  // UTF-8 around it stays.
  const struct {
    const char* what;
    std::string text;
    std::string read_back;
  } cases[] = {
      {"two stray bytes", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a lone continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
      {"a cut sequence at the end", "caf\xc3", "caf\xef\xbf\xbd"},
      {"a cut sequence before ASCII", "\xe2\x82z", "\xef\xbf\xbd\xef\xbf\xbdz"},
      {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"F5 and above", "\xf5\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid: two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x92\xf4\x8f\xbf\xbf"},
      {"valid: a control and U+FFFD itself", "\x1b[31m\xef\xbf\xbd", "\x1b[31m\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvacme::valid_utf8(c.text), c.text == c.read_back) << c.what;
    qvacme::JsonWriter w;
    w.begin_object().key(c.text).string(c.text).strings("l", {c.text}).end_object();
    // Python reads the bytes strictly as UTF-8.
    EXPECT_EQ(qvtest::json_eval(w.text(), "[list(d)[0] == d[list(d)[0]] == d['l'][0]]"), "[true]")
        << c.what << ": " << w.text();
    qvacme::JsonValue v;
    ASSERT_TRUE(qvacme::parse_json(w.text(), v)) << c.what;
    EXPECT_EQ(v.members.at(0).second.text, c.read_back) << c.what;
  }
}

// A stored line shown as it is (tail events.log) holds no control
// character: C0, DEL and C1 are all written as escapes, and read back.
TEST(QvacmeJson, WritesEveryControlCharacterEscaped) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"esc \x1b[31m", "\"esc \\u001b[31m\""},
      {"del\x7f", "\"del\\u007f\""},
      {"c1 csi \xc2\x9b" "31m", "\"c1 csi \\u009b31m\""},
      {"nel \xc2\x85, nbsp \xc2\xa0", "\"nel \\u0085, nbsp \xc2\xa0\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvacme::json_string(c.text), c.written) << c.text;
    qvacme::JsonValue v;
    ASSERT_TRUE(qvacme::parse_json(c.written, v)) << c.written;
    EXPECT_EQ(v.text, c.text);
  }
}

TEST(QvacmeText, PrintableEscapesControlsAndBytesThatAreNotUtf8) {
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {"/var/lib/qvacme/a.test", "/var/lib/qvacme/a.test"},
      {"https://ca/why\x1b]0;owned\x07\x1b[2J", "https://ca/why\\x1b]0;owned\\x07\\x1b[2J"},
      {"line\nforged: renewed\r\t", "line\\nforged: renewed\\r\\t"},
      {"del\x7f", "del\\x7f"},
      {"c1 csi \xc2\x9b" "31m", "c1 csi \\u009b" "31m"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"caf\xc3", "caf\\xc3"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"C:\\a\\b", "C:\\a\\b"},  // a backslash stays, so escaping twice changes nothing
      {std::string("nul\0in", 6), "nul\\x00in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvacme::printable(c.text), c.printed) << c.text;
    EXPECT_EQ(qvacme::printable(c.printed), c.printed) << c.text;
  }
}

// Each text as one TXT character-string of a zone file: the same bytes,
// one string, nothing a terminal acts on.
TEST(QvacmeText, ZoneFileStringsKeepTheirBytesInOneString) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"ca.test; accounturi=https://ca/acct/1", "\"ca.test; accounturi=https://ca/acct/1\""},
      {"ca\" IN TXT \"forged", "\"ca\\\" IN TXT \\\"forged\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"esc\x1b]0;owned\x07\x1b[2J", "\"esc\\027]0;owned\\007\\027[2J\""},
      {"line\nbreak\x7f", "\"line\\010break\\127\""},
      {"caf\xc3\xa9 \xc2\x9b", "\"caf\\195\\169 \\194\\155\""},
      {std::string("nul\0", 4), "\"nul\\000\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::zone_file_string(c.text), c.written) << qvacme::printable(c.text);
}

// qvacme persist with an authority whose issuer domain name could break the
// record's text (a quote) or the terminal (an ESC): refused in one line
// that shows neither raw; a plain one gives the record.
TEST(QvacmePersist, TheAuthoritysWordsNeverBreakTheRecordOrTheTerminal) {
  const struct {
    std::string identity;  // as the directory's JSON spells it
    int status;
    std::string out;       // "" when only checked to be one escaped line
  } cases[] = {
      {"ca.test\\\" IN TXT \\\"x\x1b[2J", 1, ""},
      {"CA.Test.", 0, "_validation-persist.a.test. TXT \"ca.test; accounturi="},
  };
  for (const auto& c : cases) {
    qvtest::FakeAuthority fake;
    ASSERT_TRUE(fake.ok());
    qvtest::TempDir dir;
    fake.on("/dir", [&fake, &c](const qvtest::AcmeRequest& r) {
      qvtest::AcmeReply reply = fake.default_reply(r);
      const std::string caa = "\"caaIdentities\":[\"" + c.identity + "\"]";
      reply.body.replace(reply.body.find("\"meta\":{}"), 9, "\"meta\":{" + caa + "}");
      return std::optional<qvtest::AcmeReply>(reply);
    });
    // The authority's roots in a directory only we can write, as qvacme
    // wants them; the test's paths hold no quote or shell syntax.
    qvtest::write_file(dir.file("ca.pem"), qvtest::read_file(fake.ca_file()));
    const std::string command = QVACME_TEST_PROGRAM_PATH " persist --quiet --directory '" +
                                fake.directory_url() + "' --ca-file '" + dir.file("ca.pem") + "' --storage '" +
                                dir.file("state") + "' -d a.test 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << qvacme::printable(out);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << qvacme::printable(out);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << qvacme::printable(out);
    if (!c.out.empty()) {
      EXPECT_EQ(out.rfind(c.out, 0), 0u) << qvacme::printable(out);
    }
  }
}

// stdout and the exit status of a qvacme command line (stderr into err_file).
std::string run_qvacme(const std::string& args, const std::string& err_file, int& status) {
  const std::string command = QVACME_TEST_PROGRAM_PATH " " + args + " 2>'" + err_file + "'";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  status = WEXITSTATUS(pclose(p));
  return out;
}

// At an authority of the later drafts the record carries a hash over the
// account key: after key-rollover qvacme prints the records to publish for
// the directory's dns-persist-01 names, which persist then prints too.
TEST(QvacmePersist, KeyRolloverPrintsTheNewHashedRecords) {
  qvtest::FakeAuthority fake;
  ASSERT_TRUE(fake.ok());
  fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":\"https://ca.test/h/\",\"issuerDomainNames\":[\"ca.test\"]"});
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("ca.pem"), qvtest::read_file(fake.ca_file()));
  const std::string common = "--quiet --directory '" + fake.directory_url() + "' --ca-file '" + dir.file("ca.pem") +
                             "' --storage '" + dir.file("state") + "' -d a.test -d '*.a.test'";
  int status = -1;
  const std::string before = run_qvacme("persist " + common, dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  EXPECT_EQ(before.rfind("_validation-persist.a.test. TXT \"ca.test; accounturi=https://ca.test/h/sha-256/", 0), 0u)
      << before;
  EXPECT_NE(before.find("; policy=wildcard\"\n"), std::string::npos) << before;
  run_qvacme("issue --challenge dns-persist-01 --skip-propagation-check " + common, dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  const std::string rolled =
      run_qvacme("account key-rollover --storage '" + dir.file("state") + "'", dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  EXPECT_NE(qvtest::read_file(dir.file("err")).find("publish these"), std::string::npos)
      << qvtest::read_file(dir.file("err"));
  const std::string after = run_qvacme("persist " + common, dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  EXPECT_NE(after, before);
  EXPECT_NE(rolled.find(after), std::string::npos) << rolled << "\nwant\n" << after;
}

// A DNS server on 127.0.0.1 that serves the texts at
// _validation-persist.a.test and the CAA issue values at a.test, both
// changed as a test goes on; every other question gets an empty answer.
class PersistZone {
 public:
  bool start() {
    dns_.set_handler([this](const qvtest::Bytes& q) -> std::optional<qvtest::Bytes> {
      const std::string name = qvtest::query_name(q);
      // The question's type, past its name's labels and their zero byte
      // (the root's name is that byte alone).
      const size_t at = 12 + (name.empty() ? 0 : name.size() + 1) + 1;
      if (at + 2 > q.size()) return std::nullopt;
      const uint16_t type = static_cast<uint16_t>(q[at] << 8 | q[at + 1]);
      std::lock_guard<std::mutex> lock(mu_);
      const bool txt = type == 16 && name == "_validation-persist.a.test";
      const bool caa = type == 257 && name == "a.test";
      const std::vector<std::string>& values = txt ? txt_ : caa ? caa_ : none_;
      qvtest::DnsReply r(qvtest::query_id(q), 1, static_cast<uint16_t>(values.size()));
      r.question(name, type);
      for (const auto& v : values) {
        if (txt) {
          r.txt({v});
          continue;
        }
        const std::string rdata = std::string("\0\5issue", 7) + v;  // flags, tag length, tag, value
        r.record(257, qvtest::Bytes(rdata.begin(), rdata.end()));
      }
      return r.bytes();
    });
    return dns_.start();
  }
  std::string address() const { return dns_.address(); }
  void serve(std::vector<std::string> txt, std::vector<std::string> caa = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    txt_ = std::move(txt);
    caa_ = std::move(caa);
  }

 private:
  qvtest::DnsTestServer dns_;
  std::mutex mu_;
  std::vector<std::string> txt_, caa_;
  const std::vector<std::string> none_;
};

// The text of a record line as persist prints it: NAME. TXT "VALUE".
std::string value_of(const std::string& line) {
  const size_t open = line.find(" TXT \"");
  const size_t close = line.rfind('"');
  return open == std::string::npos || close <= open + 6 ? "" : line.substr(open + 6, close - open - 6);
}

// The lines of check's output for the names' records and CAA.
std::string persist_lines(const std::string& out) {
  std::string lines;
  size_t from = 0;
  for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = out.substr(from, nl - from);
    if (line.find(" persist a.test: ") != std::string::npos || line.find(" caa a.test: ") != std::string::npos)
      lines += line + "\n";
  }
  return lines;
}

// check and persist --check judge each record at an authority of the later
// drafts, where it carries the hashed accounturi: the record of the key in
// use is right, one of a key a rollover put aside still works (said so),
// the plain URL, another hash and a passed persistUntil are wrong. CAA's
// accounturi is the plain URL all along, never the record's hash.
TEST(QvacmePersist, CheckJudgesEachHashedRecord) {
  qvtest::FakeAuthority fake;
  ASSERT_TRUE(fake.ok());
  fake.offer_persist({"issuerDomainNames", "\"accountHashPrefix\":\"https://ca.test/h/\",\"issuerDomainNames\":[\"ca.test\"],\"caaIdentities\":[\"ca.test\"]"});
  PersistZone zone;
  ASSERT_TRUE(zone.start());
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("ca.pem"), qvtest::read_file(fake.ca_file()));
  const std::string state = dir.file("state");
  const std::string common = "--quiet --directory '" + fake.directory_url() + "' --ca-file '" + dir.file("ca.pem") +
                             "' --storage '" + state + "' --resolver " + zone.address() +
                             " --propagation-check resolvers --persist-until 2099-01-01T00:00:00Z -d a.test -d '*.a.test'";
  const std::string check = "check --storage '" + state + "'";
  int status = -1;
  const std::string first = value_of(run_qvacme("persist " + common, dir.file("err"), status));
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  const std::string until = "; persistUntil=4070908800";
  ASSERT_EQ(first.substr(first.size() - until.size()), until) << first;
  zone.serve({first});
  run_qvacme("issue --challenge dns-persist-01 " + common, dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  // show names the records' persistUntil, kept with the settings.
  std::string shown = run_qvacme("show --storage '" + state + "'", dir.file("err"), status);
  EXPECT_NE(shown.find("\n  persist until 2099-01-01T00:00Z\n"), std::string::npos) << shown;
  shown = run_qvacme("show --json --storage '" + state + "'", dir.file("err"), status);
  EXPECT_EQ(qvtest::json_eval(shown, "d['persist_until']"), "2099-01-01T00:00:00Z") << shown;
  // The account's URL, as check names it.
  std::string out = run_qvacme(check, dir.file("err"), status);
  const size_t named = out.find(" is the account ");
  ASSERT_NE(named, std::string::npos) << out;
  const std::string url = out.substr(named + 16, out.find('\n', named) - named - 16);
  const std::string caa_plain = "ca.test; accounturi=" + url + "; validationmethods=dns-persist-01";
  const std::string where = state + ": ";

  zone.serve({first, "other.example; accounturi=https://other.example/a/1"}, {caa_plain});
  out = run_qvacme(check, dir.file("err"), status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(persist_lines(out),
            where + "ok      caa a.test: at a.test: 0 issue \"" + caa_plain + "\" allows this authority\n" +
                where + "ok      persist a.test: \"" + first + "\": right for this account, the wildcard too\n" +
                where + "skipped persist a.test: \"other.example; accounturi=https://other.example/a/1\": names the "
                        "issuer other.example, another authority's record\n")
      << out;

  const std::string rolled =
      run_qvacme("account key-rollover --storage '" + state + "'", dir.file("err"), status);
  ASSERT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  const std::string second = value_of(rolled.substr(rolled.find("_validation-persist.")));
  ASSERT_NE(second, first) << rolled;
  // The earlier key's record still proves the name: persist --check says
  // so and prints the new record.
  out = run_qvacme("persist --check " + common, dir.file("err"), status);
  EXPECT_EQ(status, 0) << qvtest::read_file(dir.file("err"));
  EXPECT_EQ(value_of(out), second) << out;
  EXPECT_NE(qvtest::read_file(dir.file("err"))
                .find("_validation-persist.a.test: the record of an earlier account key: valid until the account is "
                      "deactivated; publish the new record"),
            std::string::npos)
      << qvtest::read_file(dir.file("err"));
  out = run_qvacme(check, dir.file("err"), status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(persist_lines(out).find(where + "warning persist a.test: \"" + first +
                                    "\": carries an earlier account key's hash: valid until the account is "
                                    "deactivated; publish the new record\n"),
            std::string::npos)
      << out;

  // Wrong records, each told, and none of this account: the record to publish.
  const size_t hash_at = second.find("accounturi=") + 11;
  const std::string hash = second.substr(hash_at, second.find(';', hash_at) - hash_at);
  const std::string expired = second.substr(0, second.size() - until.size()) + "; persistUntil=1000000000";
  zone.serve({"ca.test; accounturi=" + url + "; policy=wildcard", expired}, {"ca.test; accounturi=" + hash});
  out = run_qvacme(check, dir.file("err"), status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(persist_lines(out),
            where + "problem caa a.test: at a.test: 0 issue \"ca.test; accounturi=" + hash +
                "\" allows only the account " + hash + ", not " + url + "\n" +
                where + "problem persist a.test: \"ca.test; accounturi=" + url +
                "; policy=wildcard\": accounturi is the plain account URL, which this authority no longer accepts: "
                "it wants the hashed " + hash + "\n" +
                where + "problem persist a.test: \"" + expired +
                "\": expired at 2001-09-09T01:46:40Z (persistUntil 1000000000)\n" +
                where + "problem persist a.test: no record of this account at _validation-persist.a.test; publish "
                        "_validation-persist.a.test. TXT \"" + second + "\"\n")
      << out;
}

TEST(QvacmeJson, ConfigAndOrderSurviveAnyText) {
  // Names with quotes, backslashes, control characters and UTF-8 must reach
  // the library as the same texts.
  const std::string nasty = "a\"b\\c\nd\x01\t\xc3\xa9.test";
  qvacme::IssueOptions o;
  o.directory_url = "https://127.0.0.1:14000/dir";
  o.email = nasty;
  o.storage_dir = "/tmp/st";
  o.insecure = true;
  o.resolvers = {"127.0.0.1:53", "10.0.0.1"};
  const std::string config = qvacme::config_json(o);
  EXPECT_EQ(qvtest::json_eval(config, "d['email']"), nasty) << config;
  EXPECT_EQ(
      qvtest::json_eval(config, "[d['directory_url'], d['storage_dir'], d['insecure'], d['dns_resolvers']]"),
      "[\"https://127.0.0.1:14000/dir\", \"/tmp/st\", true, [\"127.0.0.1:53\", \"10.0.0.1\"]]");
  EXPECT_EQ(qvtest::json_eval(config, "'ca_file' in d"), "false");
  // The faster paths unless --no-fast.
  EXPECT_EQ(qvtest::json_eval(config, "[d['reuse_connections'], d['poll']]"), "[true, \"adaptive\"]");
  qvacme::IssueOptions plain = o;
  plain.fast = false;
  EXPECT_EQ(qvtest::json_eval(qvacme::config_json(plain), "'reuse_connections' in d or 'poll' in d"), "false");

  const std::string order = qvacme::order_json({"a.test", nasty, "*.a.test"});
  EXPECT_EQ(qvtest::json_eval(order, "d['domains'][1]"), nasty) << order;
  EXPECT_EQ(qvtest::json_eval(order, "[d['domains'][0], d['domains'][2], len(d['domains'])]"),
            "[\"a.test\", \"*.a.test\", 3]");
  EXPECT_EQ(qvtest::json_eval(order, "sorted(d)"), "[\"domains\"]");

  // A profile, the certificate replaced, and the binding only with its key.
  EXPECT_EQ(qvtest::json_eval(qvacme::order_json({"a.test"}, std::string("tls"), "aki.serial"),
                              "[d['profile'], d['replaces']]"),
            "[\"tls\", \"aki.serial\"]");
  // The certificate key's type, and a key to certify again, as given.
  const std::string order_with_key = qvacme::order_json(
      {"a.test"}, {}, "", std::string("ec384"), "-----BEGIN PRIVATE KEY-----\nABC\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(qvtest::json_eval(order_with_key, "[d['key_type']] + d['private_key'].split('\\n')"),
            "[\"ec384\", \"-----BEGIN PRIVATE KEY-----\", \"ABC\", \"-----END PRIVATE KEY-----\", \"\"]");
  EXPECT_EQ(qvtest::json_eval(qvacme::order_json({"a.test"}), "'key_type' in d or 'private_key' in d"), "false");
  o.eab_kid = "kid-1";
  EXPECT_EQ(qvtest::json_eval(qvacme::config_json(o), "'eab_kid' in d or 'eab_hmac_key' in d"), "false");
  EXPECT_EQ(qvtest::json_eval(qvacme::config_json(o, "c2VjcmV0"), "[d['eab_kid'], d['eab_hmac_key']]"),
            "[\"kid-1\", \"c2VjcmV0\"]");
}

TEST(QvacmeJson, TrustsTheSystemRootsUnlessToldOtherwise) {
  qvtest::TempDir dir;
  const std::string store = dir.file("ca-certificates.crt"), missing = dir.file("none.crt");
  qvtest::write_file(store, "roots\n");
  const struct {
    std::optional<std::string> ca_file;
    bool insecure;
    std::string system;
    std::string roots;  // "" for none: the library's built-in roots
  } cases[] = {
      {std::nullopt, false, store, store},
      {std::nullopt, false, missing, ""},
      {std::string("mine.pem"), false, store, "mine.pem"},
      {std::nullopt, true, store, ""},
      {std::string("mine.pem"), true, store, "mine.pem"},
  };
  for (const auto& c : cases) {
    qvacme::IssueOptions o;
    o.ca_file = c.ca_file;
    o.insecure = c.insecure;
    EXPECT_EQ(qvacme::roots_file(o, c.system.c_str()).value_or(""), c.roots) << c.system << " " << c.insecure;
  }
}

TEST(QvacmeJson, TermsToAgreeBeforeAnAccountIsMade) {
  const std::string with_terms = "{\"profiles\":{},\"terms_of_service\":\"https://ca.test/terms-v2.pdf\"}";
  const struct {
    std::string info;
    bool account_exists, agreed;
    std::string terms;
  } cases[] = {
      {with_terms, false, false, "https://ca.test/terms-v2.pdf"},
      {with_terms, true, false, ""},
      {with_terms, false, true, ""},
      {"{\"terms_of_service\":\"\"}", false, false, ""},
      {"{\"profiles\":{}}", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qvacme::terms_to_agree(c.info, c.account_exists, c.agreed), c.terms)
        << c.info << " " << c.account_exists << c.agreed;
}

TEST(QvacmeJson, ProblemsOnOneLine) {
  const struct {
    const char* problem;
    const char* text;
  } cases[] = {
      {"{\"status\":403,\"type\":\"urn:ietf:params:acme:error:unauthorized\",\"detail\":\"Incorrect TXT record\","
       "\"subproblems\":[],\"retry_after\":0}",
       "unauthorized: Incorrect TXT record"},
      {"{\"type\":\"urn:ietf:params:acme:error:rejectedIdentifier\",\"detail\":\"Some names were refused\","
       "\"subproblems\":[{\"type\":\"urn:ietf:params:acme:error:caa\",\"detail\":\"CAA forbids\","
       "\"identifier\":{\"type\":\"dns\",\"value\":\"a.test\"}},{\"type\":\"urn:ietf:params:acme:error:dns\","
       "\"detail\":\"SERVFAIL\",\"identifier\":{\"type\":\"dns\",\"value\":\"*.b.test\"}},{\"detail\":\"odd\"}]}",
       "rejectedIdentifier: Some names were refused; a.test: caa: CAA forbids; *.b.test: dns: SERVFAIL; odd"},
      // Another namespace keeps its type whole; line ends from the authority become spaces.
      {"{\"type\":\"https://ca.test/problems/quota\",\"detail\":\"over\\nquota\\r\\n\"}",
       "https://ca.test/problems/quota: over quota  "},
      {"{\"type\":\"urn:ietf:params:acme:error:malformed\"}", "malformed"},
      {"{\"detail\":\"only a detail\"}", "only a detail"},
      {"{\"status\":500,\"subproblems\":[]}", ""},
      {"{}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::problem_text(c.problem), c.text) << c.problem;
}

TEST(QvacmeStorage, TheStorageDirectoryIsReadyBeforeAnyOrder) {
  qvtest::TempDir dir;
  // Missing parents are made, as private as the directory.
  const std::string deep = dir.file("a/b/c");
  ASSERT_EQ(qvacme::ready_storage_dir(deep + "/"), "");
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(qvtest::file_mode(dir.file(d)), 0700) << d;
  EXPECT_EQ(qvacme::ready_storage_dir(deep), "");  // there already: fine
  qvtest::write_file(dir.file("file"), "x");
  const struct {
    std::string path;
    std::string why;
  } refused[] = {
      {dir.file("file"), dir.file("file") + ": not a directory"},
      {dir.file("file/sub"), dir.file("file/sub") + ": cannot be created: Not a directory"},
      {dir.file("file/sub/deeper"), dir.file("file/sub") + ": cannot be created: Not a directory"},
  };
  for (const auto& r : refused) EXPECT_EQ(qvacme::ready_storage_dir(r.path), r.why);
  // The probe leaves nothing behind.
  EXPECT_EQ(qvtest::read_file(dir.file("file")), "x");
  ASSERT_EQ(qvacme::ready_storage_dir(dir.file("a/b/c")), "");
  EXPECT_EQ(rmdir(deep.c_str()), 0) << "the probe file stayed";
}

TEST(QvacmeJson, ReadsChallengeLists) {
  std::vector<qvacme::Challenge> list;
  ASSERT_TRUE(qvacme::parse_challenges(
      "[{\"domain\":\"*.a.test\",\"txt_name\":\"_acme-challenge.a.test\",\"txt_value\":\"v1\",\"status\":"
      "\"pending\",\"found\":1},\n {\"domain\":\"b\\u00e9\\ud83d\\ude00\\\"\",\"txt_name\":\"n2\","
      "\"txt_value\":\"v2\",\"status\":\"valid\",\"found\":0}]",
      list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].domain, "*.a.test");
  EXPECT_EQ(list[0].txt_name, "_acme-challenge.a.test");
  EXPECT_EQ(list[0].txt_value, "v1");
  EXPECT_EQ(list[0].status, "pending");
  EXPECT_TRUE(list[0].found);
  EXPECT_EQ(list[1].domain, "b\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_FALSE(list[1].found);

  // An authorization that is already valid has nothing to publish.
  ASSERT_TRUE(
      qvacme::parse_challenges("[{\"domain\":\"v.test\",\"txt_name\":\"_acme-challenge.v.test\",\"txt_"
                               "value\":\"\",\"status\":\"valid\"}]",
                               list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].txt_value, "");
  EXPECT_EQ(list[0].status, "valid");

  ASSERT_TRUE(qvacme::parse_challenges("[]", list));
  EXPECT_TRUE(list.empty());
  for (const char* bad :
       {"", "{}", "[", "[1]", "[{\"txt_name\":\"n\",\"txt_value\":\"v\"}] x",
        "[{\"txt_name\":\"n\",\"txt_value\":\"v\",\"x\":[1]}]", "[{\"txt_name\":\"a\\q\"}]"})
    EXPECT_FALSE(qvacme::parse_challenges(bad, list)) << bad;
}

class QvacmeHook : public ::testing::Test {
 protected:
  // A script that records its arguments, one per line, then exits with code.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    qvtest::write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  qvtest::TempDir dir;
};

TEST_F(QvacmeHook, PassesArgumentsWithoutAShell) {
  const std::string log = dir.file("args");
  const std::string hook =
      script("hook", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n");
  const std::vector<std::string> args = {"present", "_acme-challenge.a.test.", "$(touch x) 'q' ; `id` *"};
  const qvacme::HookResult r = qvacme::run_hook(hook, args);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(qvtest::read_file(log), "present\n_acme-challenge.a.test.\n$(touch x) 'q' ; `id` *\n");
}

// Captured, a hook's stdout and stderr come back in the order written, the
// first 64 KiB of them; a hook that writes more than a pipe holds still
// runs to its end. Without capture nothing is kept.
TEST_F(QvacmeHook, CapturedOutputHoldsBothStreamsUpToItsBound) {
  const std::string both = script("both", "echo out; echo err >&2; echo again; exit 4\n");
  const qvacme::HookResult failed = qvacme::run_hook(both, {}, 0, {}, true);
  EXPECT_EQ(failed.exit_status, 4);
  EXPECT_EQ(failed.output, "out\nerr\nagain\n");
  EXPECT_EQ(qvacme::run_hook(both, {}).output, "");

  const std::string ended = dir.file("ended");
  const std::string chatty = script("chatty", "head -c 1048576 /dev/zero | tr '\\0' x; touch '" + ended + "'\n");
  const qvacme::HookResult r = qvacme::run_hook(chatty, {}, 0, {}, true);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(access(ended.c_str(), F_OK), 0) << "the hook did not run to its end";
  EXPECT_EQ(r.output, std::string(64 * 1024, 'x'));
  EXPECT_TRUE(r.output_cut);
  EXPECT_FALSE(failed.output_cut);
}

TEST_F(QvacmeHook, ReportsFailures) {
  const std::vector<std::string> args = {"present", "n.", "v"};
  const qvacme::HookResult failed = qvacme::run_hook(script("fail", "exit 3\n"), args);
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(qvacme::describe_failure("fail", args, failed), "`fail present n. v`: exited with status 3");

  const qvacme::HookResult killed = qvacme::run_hook(script("kill", "kill -9 $$\n"), args);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_NE(qvacme::describe_failure("kill", args, killed).find("killed by signal 9"), std::string::npos);

  for (const std::string& missing : {dir.file("nowhere"), std::string("qvacme-no-such-hook")}) {
    const qvacme::HookResult r = qvacme::run_hook(missing, args);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(qvacme::describe_failure(missing, args, r),
              "`" + missing + " present n. v`: could not be run: No such file or directory");
  }
  const std::string not_executable = dir.file("plain");
  qvtest::write_file(not_executable, "#!/bin/sh\n");
  EXPECT_NE(qvacme::describe_failure(not_executable, args, qvacme::run_hook(not_executable, args))
                .find("`: not run: " + not_executable + ": not executable (mode 0"),
            std::string::npos);
}

// A hook is judged where it is started, and what was judged is what runs.
TEST_F(QvacmeHook, RunsOnlyWhatNoOneElseCanChangeAndRunsWhatWasJudged) {
  chmod(dir.path().c_str(), 0700);
  const std::string ran = dir.file("ran");
  const std::string open = script("open", "touch '" + ran + "'\n");
  chmod(open.c_str(), 0777);
  const std::vector<std::string> args = {"present", "n.", "v"};
  const qvacme::HookResult refused = qvacme::run_hook(open, args);
  EXPECT_FALSE(refused.started);
  EXPECT_FALSE(refused.ok());
  const std::string text = qvacme::describe_failure(open, args, refused);
  EXPECT_EQ(text.rfind("`" + open + " present n. v`: not run: " + open + ": not trusted: owner ", 0), 0u) << text;
  EXPECT_NE(text.find(", mode 0777; wanted owner "), std::string::npos) << text;
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the hook ran";
  // Nor through the shell of a deploy hook, which names it first.
  const std::string deploy = qvacme::run_deploy_hook(open + " --now", dir.path(), {"a.test"}, 10);
  EXPECT_EQ(deploy.rfind("deploy hook `" + open + " --now`: not run: " + open + ": not trusted: ", 0), 0u) << deploy;
  EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the deploy hook ran";

  // Through links of ours, the program they lead to runs, under that name.
  mkdir(dir.file("bin").c_str(), 0755);
  const std::string real = script("bin/real", "printf '%s' \"$0\" > '" + ran + "'\n");
  ASSERT_EQ(symlink("bin/real", dir.file("link").c_str()), 0);
  ASSERT_TRUE(qvacme::run_hook(dir.file("link"), args).ok());
  EXPECT_EQ(qvtest::read_file(ran), real);
}

// Which program a deploy or post hook's shell command is judged on.
TEST(QvacmeShellHook, JudgesTheShellAndThePathOfItsFirstWord) {
  qvtest::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  const std::string open = dir.file("open");
  qvtest::write_file(open, "#!/bin/sh\n");
  chmod(open.c_str(), 0777);
  const std::string why_open = open + ": not trusted: owner ";
  const struct {
    std::string command;
    std::string why;  // the start of the problem, "" when none
  } cases[] = {
      {"true", ""},                                        // from PATH, root's
      {"  true && " + open, ""},                           // the first word only
      {open + " --now", why_open},
      {"\t" + open + ";true", why_open},
      {"/nonexistent/deploy --now", "/nonexistent/deploy: No such file or directory"},
      {"no-such-program-anywhere arg", ""},                // left to the shell: a builtin, or it fails there
      {"cd /tmp && ./x", ""},
      {"'" + open + "' --now", ""},                         // quoted: the shell's to find
      {"$HOME/bin/deploy", ""},
      {"FOO=1 " + open, ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string why = qvacme::shell_command_problem(c.command);
    if (c.why.empty())
      EXPECT_EQ(why, "") << c.command;
    else
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.command << ": " << why;
  }
}

// True while pid runs; a zombie has ended.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  return stat >> pid_text >> name >> state && state != "Z";
}

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A hook that outlasts its limit is ended with its whole group; one that
// ends within it is left alone.
TEST_F(QvacmeHook, TimeLimitEndsTheWholeGroupEvenWhenItIgnoresSigterm) {
  const std::string pid_file = dir.file("child");
  const std::string hook =
      script("stubborn", "trap '' TERM\nsleep 1000 &\necho $! > '" + pid_file + "'\nwait\n");
  const std::vector<std::string> args = {"present", "n.", "v"};
  const qvacme::HookResult r = qvacme::run_hook(hook, args, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.timed_out_after, 1);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(qvacme::describe_failure("stubborn", args, r),
            "`stubborn present n. v`: timed out after 1 s (--hook-timeout)");
  const pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 100 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(child)) << "the hook's own child outlived it";

  // Within the limit nothing is done to it.
  const qvacme::HookResult quick = qvacme::run_hook(script("quick", "sleep 0.2\n"), args, 600);
  EXPECT_TRUE(quick.ok());
  EXPECT_EQ(quick.timed_out_after, 0);
}

int g_on_stop_calls = 0;

// A stop signal that comes while a hook runs reaches the hook's whole group
// and ends the wait at once; a later hook does not get that old signal.
TEST_F(QvacmeHook, StopSignalIsPassedOnToTheRunningHook) {
  g_on_stop_calls = 0;
  const qvacme::StopSignals stop([] { ++g_on_stop_calls; });
  const std::string pid_file = dir.file("child");
  const std::string hook = script("hang", "sleep 1000 &\necho $! > '" + pid_file + "'\nwait\n");
  std::thread stopper([&] {
    for (int i = 0; i < 500 && read_pid(pid_file) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(getpid(), SIGTERM);
  });
  const qvacme::HookResult r = qvacme::run_hook(hook, {"present", "n.", "v"}, 600);
  stopper.join();
  EXPECT_EQ(r.forwarded, SIGTERM);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(qvacme::stop_signal(), SIGTERM);
  EXPECT_EQ(qvacme::stop_count(), 1u);
  EXPECT_EQ(g_on_stop_calls, 1);
  const pid_t child = read_pid(pid_file);
  for (int i = 0; i < 100 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(running(child));

  // The cleanup after a stop runs to its end.
  const qvacme::HookResult after =
      qvacme::run_hook(script("cleanup", "sleep 0.2\n"), {"cleanup", "n.", "v"}, 600);
  EXPECT_TRUE(after.ok());
  EXPECT_EQ(after.forwarded, 0);
}

// A time-out or a stop ends the whole group, also when the hook itself
// ends at once but leaves behind a process that does not: a child that
// ignores SIGTERM, or a background job of sh, which ignores SIGINT. What is
// left gets SIGKILL after the grace period, before run_hook returns.
TEST_F(QvacmeHook, WhatOutlivesTheHookIsKilledAfterTheGracePeriod) {
  const struct {
    const char* name;
    const char* body;  // writes its child's pid to $1
    int stop;          // the stop signal sent, or 0 for the time limit
  } cases[] = {
      {"time limit, a child that ignores SIGTERM", "(trap '' TERM; exec sleep 1000) &\necho $! > \"$1\"\nwait\n", 0},
      {"stop by SIGTERM, a child that ignores SIGTERM", "(trap '' TERM; exec sleep 1000) &\necho $! > \"$1\"\nwait\n",
       SIGTERM},
      {"stop by SIGINT, a background job of sh", "sleep 1000 &\necho $! > \"$1\"\nwait\n", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = dir.file("child");
    std::remove(pid_file.c_str());
    const qvacme::StopSignals stop;
    std::thread stopper([&] {
      if (!c.stop) return;
      // Only once the hook runs: a stop from before it started is not its.
      for (int i = 0; i < 6000 && read_pid(pid_file) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      kill(getpid(), c.stop);
    });
    const qvacme::HookResult r = qvacme::run_hook(script("leaves", c.body), {pid_file}, c.stop ? 600 : 1);
    stopper.join();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.forwarded, c.stop);
    EXPECT_EQ(r.timed_out_after, c.stop ? 0 : 1);
    EXPECT_EQ(r.signal, c.stop ? c.stop : SIGTERM);  // the hook itself took the first signal
    const pid_t child = read_pid(pid_file);
    ASSERT_GT(child, 0);
    // Killed before run_hook returned; only the reaping may still be under way.
    for (int i = 0; i < 50 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(child)) << "the hook's child outlived it";
    if (running(child)) kill(child, SIGKILL);
  }
}

TEST_F(QvacmeHook, DeployHookRunsThroughTheShellWithThePaths) {
  const std::string log = dir.file("env");
  const std::string cmd = "echo \"$QVACME_CERT|$QVACME_KEY|$QVACME_DOMAINS|$QVACME_STORAGE|$0\" > '" + log + "'";
  EXPECT_EQ(qvacme::run_deploy_hook(cmd, dir.path(), {"a.test", "*.a.test"}, 10), "");
  EXPECT_EQ(qvtest::read_file(log), dir.file("certificate.pem") + "|" + dir.file("private.key") + "|a.test *.a.test|" +
                                        dir.path() + "|/bin/sh\n");
  // A storage directory named relative to the working directory is given
  // absolute.
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(qvacme::run_deploy_hook("echo \"$QVACME_STORAGE\" > '" + log + "'", "state", {"a.test"}, 10), "");
  EXPECT_EQ(qvtest::read_file(log), std::string(cwd) + "/state\n");

  // The variables of --hook-env come along; qvacme's own are its own.
  ASSERT_EQ(qvacme::run_deploy_hook("echo \"$TOKEN|$QVACME_DOMAINS\" > '" + log + "'", dir.path(), {"a.test"}, 10,
                                    {"TOKEN=t=1 2"}),
            "");
  EXPECT_EQ(qvtest::read_file(log), "t=1 2|a.test\n");

  EXPECT_EQ(qvacme::run_deploy_hook("exit 4", dir.path(), {"a.test"}, 10),
            "deploy hook `exit 4`: exited with status 4");
  EXPECT_EQ(qvacme::run_deploy_hook("sleep 30", dir.path(), {"a.test"}, 1),
            "deploy hook `sleep 30`: timed out after 1 s (--hook-timeout)");
}

TEST(QvacmeHookEnv, ReadsNameValueLinesAndNeverShowsAValue) {
  const struct {
    const char* text;
    std::vector<std::string> vars;
    const char* why;  // "" when read
  } cases[] = {
      {"", {}, ""},
      {"A=1\nB_2=x y=z\n", {"A=1", "B_2=x y=z"}, ""},
      {"# comment\n\n   \n  # indented comment\nTOKEN=\n", {"TOKEN="}, ""},
      {"NO_NEWLINE_AT_END=v", {"NO_NEWLINE_AT_END=v"}, ""},
      {"A=1\nA=2\n", {"A=2"}, ""},
      {"A=\"quoted\" $HOME\n", {"A=\"quoted\" $HOME"}, ""},
      {"A=1\nsecret-value\n", {}, "line 2: not NAME=VALUE"},
      {"=secret\n", {}, "line 1: not NAME=VALUE"},
      {"1A=secret\n", {}, "line 1: not NAME=VALUE"},
      {"export A=secret\n", {}, "line 1: not NAME=VALUE"},
      {" A=secret\n", {}, "line 1: not NAME=VALUE"},
      {"A-B=secret\n", {}, "line 1: not NAME=VALUE"},
      {"QVACME_CERT=/tmp/x\n", {}, "line 1: QVACME_CERT is set by qvacme itself"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto vars = qvacme::parse_hook_env(c.text, why);
    if (*c.why == '\0') {
      ASSERT_TRUE(vars) << c.text << ": " << why;
      EXPECT_EQ(*vars, c.vars) << c.text;
    } else {
      EXPECT_FALSE(vars) << c.text;
      EXPECT_EQ(why, c.why) << c.text;
    }
  }
  std::string why;
  EXPECT_FALSE(qvacme::parse_hook_env(std::string("A=se\0cret\n", 11), why));
  EXPECT_EQ(why, "line 1: not NAME=VALUE");
}

// The system's file gives what neither the caller's environment nor the
// --hook-env file sets; --hook-env's values come last, so they win.
TEST(QvacmeHookEnv, SystemFileFillsOnlyWhatNothingElseSets) {
  const auto caller_sets = [](const std::string& name) { return name == "SET_BY_CALLER"; };
  const struct {
    std::vector<std::string> system, own, merged;
  } cases[] = {
      {{}, {}, {}},
      {{"A=sys", "B=sys"}, {}, {"A=sys", "B=sys"}},
      {{"A=sys", "B=sys"}, {"B=own", "C=own"}, {"A=sys", "B=own", "C=own"}},
      {{"SET_BY_CALLER=sys", "A=sys"}, {}, {"A=sys"}},
      // A name that begins like another is another.
      {{"AB=sys"}, {"A=own"}, {"AB=sys", "A=own"}},
      {{"A="}, {"A=own"}, {"A=own"}},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::merge_hook_env(c.system, c.own, +caller_sets), c.merged);
}

TEST(QvacmeHookDir, RunsOnlyNamesOfLettersDigitsUnderscoresAndHyphens) {
  for (const char* name : {"10-restart-nginx", "50_reload", "Z", "0"}) EXPECT_TRUE(qvacme::runs_from_hook_dir(name)) << name;
  for (const char* name : {"", ".", "..", ".hidden", "hook~", "hook.dpkg-old", "hook.sh", "a b", "#hook#"})
    EXPECT_FALSE(qvacme::runs_from_hook_dir(name)) << name;
}

TEST(QvacmeStop, PauseEndsAtAStopSignalAndIgnoredSignalsStayIgnored) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &old), 0);
  {
    const qvacme::StopSignals stop;
    EXPECT_FALSE(qvacme::pause_unless_stopped(std::chrono::milliseconds(50)));
    raise(SIGHUP);  // ignored before, as under nohup: no stop
    EXPECT_EQ(qvacme::stop_signal(), 0);

    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), SIGINT);
    });
    EXPECT_TRUE(qvacme::pause_unless_stopped(std::chrono::hours(1)));  // hangs the test when not cut short
    stopper.join();
    EXPECT_EQ(qvacme::stop_signal(), SIGINT);
    EXPECT_TRUE(qvacme::pause_unless_stopped(std::chrono::hours(1)));  // after a stop, at once
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // given back
  sigaction(SIGHUP, &old, nullptr);
}

TEST(QvacmeStored, KeyMustBelongToTheFirstCertificate) {
  const qvtest::TestPki& pki = qvtest::test_pki();
  const qvtest::TestPki& rsa = qvtest::test_pki(qvtest::KeyType::kRsa2048);
  EXPECT_EQ(qvacme::pair_problem(pki.server_cert + pki.ca_cert, pki.server_key), "");
  EXPECT_EQ(qvacme::pair_problem(rsa.server_cert, rsa.server_key), "");
  const struct {
    std::string chain, key;
    const char* problem;
  } cases[] = {
      {pki.ca_cert + pki.server_cert, pki.server_key,
       "the private key does not belong to the first certificate of the chain"},
      {pki.server_cert, rsa.server_key,
       "the private key does not belong to the first certificate of the chain"},
      {"", pki.server_key, "the first certificate of the chain is not readable"},
      {pki.server_cert.substr(0, 200) + "-----END CERTIFICATE-----\n", pki.server_key,
       "the first certificate of the chain is not readable"},
      {pki.server_cert, "", "the private key is not readable"},
      {pki.server_cert, pki.server_key.substr(0, 100), "the private key is not readable"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::pair_problem(c.chain, c.key), c.problem);
}

// A remembered proof spares the check only for the very files it was made
// of: a key or a certificate swapped in later is checked again, and one
// that does not match is refused whatever proof is given.
TEST(QvacmeStored, AProvedPairIsCheckedAgainOnlyWhenAFileChanged) {
  const qvtest::TestPki& pki = qvtest::test_pki();
  const qvtest::TestPki& rsa = qvtest::test_pki(qvtest::KeyType::kRsa2048);
  const std::string chain = pki.server_cert + pki.ca_cert;
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("certificate.pem"), chain);
  qvtest::write_file(dir.file("private.key"), pki.server_key);
  std::string why, proof;
  ASSERT_TRUE(qvacme::read_stored_certificate(dir.path(), why, &proof)) << why;
  const std::string good = proof;
  EXPECT_EQ(good, qvacme::pair_proof(chain, pki.server_key));
  EXPECT_EQ(good.size(), 43u);
  ASSERT_TRUE(qvacme::read_stored_certificate(dir.path(), why, &proof)) << why;
  EXPECT_EQ(proof, good);

  // Either file changed, even by a byte, is another pair.
  EXPECT_NE(qvacme::pair_proof(chain + "\n", pki.server_key), good);
  EXPECT_NE(qvacme::pair_proof(chain, pki.server_key + "\n"), good);
  EXPECT_NE(qvacme::pair_proof(pki.server_key, chain), good);

  const struct {
    std::string chain, key, proof;
  } swapped[] = {
      {chain, rsa.server_key, good},
      {rsa.server_cert, pki.server_key, good},
      // A proof made of other files, or of a pair that does match.
      {chain, rsa.server_key, qvacme::pair_proof(rsa.server_cert, rsa.server_key)},
      {rsa.server_cert, pki.server_key, qvacme::pair_proof(rsa.server_cert, rsa.server_key)},
  };
  for (const auto& c : swapped) {
    qvtest::write_file(dir.file("certificate.pem"), c.chain);
    qvtest::write_file(dir.file("private.key"), c.key);
    proof = c.proof;
    EXPECT_FALSE(qvacme::read_stored_certificate(dir.path(), why, &proof));
    EXPECT_EQ(why, dir.file("private.key") + ": the private key does not belong to the first certificate of the chain");
    EXPECT_EQ(proof, "");
  }
  // Another matching pair is proved and remembered anew.
  qvtest::write_file(dir.file("certificate.pem"), rsa.server_cert);
  qvtest::write_file(dir.file("private.key"), rsa.server_key);
  proof = good;
  ASSERT_TRUE(qvacme::read_stored_certificate(dir.path(), why, &proof)) << why;
  EXPECT_EQ(proof, qvacme::pair_proof(rsa.server_cert, rsa.server_key));
}

TEST(QvacmeStored, FilesMustHoldThePairAndAPairCanBeSavedElsewhere) {
  qvtest::TempDir dir;
  const std::string chain = "CHAIN\n", key = "KEY\n";
  EXPECT_EQ(qvacme::stored_problem(dir.path(), chain, key),
            dir.file("certificate.pem") + ": No such file or directory");
  qvtest::write_file(dir.file("certificate.pem"), chain);
  EXPECT_EQ(qvacme::stored_problem(dir.path(), chain, key),
            dir.file("private.key") + ": No such file or directory");
  qvtest::write_file(dir.file("private.key"), "OLD KEY\n");
  EXPECT_EQ(qvacme::stored_problem(dir.path(), chain, key),
            dir.file("private.key") + " does not hold the private key just issued");
  qvtest::write_file(dir.file("private.key"), key);
  EXPECT_EQ(qvacme::stored_problem(dir.path(), chain, key), "");
  EXPECT_EQ(qvacme::stored_problem(dir.path(), "OTHER\n", key),
            dir.file("certificate.pem") + " does not hold the certificate chain just issued");

  // The first directory that takes both files; an existing file is never
  // replaced, nor a half-written pair left behind.
  qvtest::write_file(dir.file("qvacme-S-private.key"), "theirs");
  std::string why;
  const auto saved = qvacme::save_pair({dir.file("missing"), dir.path(), "/tmp"}, "S", chain, key, why);
  ASSERT_TRUE(saved) << why;
  EXPECT_EQ(saved->chain_path, "/tmp/qvacme-S-certificate.pem");
  EXPECT_EQ(qvtest::read_file(dir.file("qvacme-S-private.key")), "theirs");
  EXPECT_EQ(qvtest::file_mode(dir.file("qvacme-S-certificate.pem")), -1);
  EXPECT_EQ(qvtest::read_file(saved->chain_path), chain);
  EXPECT_EQ(qvtest::read_file(saved->key_path), key);
  EXPECT_EQ(qvtest::file_mode(saved->chain_path), 0600);
  EXPECT_EQ(qvtest::file_mode(saved->key_path), 0600);
  unlink(saved->chain_path.c_str());
  unlink(saved->key_path.c_str());

  EXPECT_FALSE(qvacme::save_pair({dir.file("missing")}, "S", chain, key, why));
  EXPECT_EQ(why, dir.file("missing") + "/qvacme-S-certificate.pem: No such file or directory");
}

// dns-persist-01 needs no hook, for issue as for persist, and renew is told
// the challenge again.
TEST(QvacmeOptions, PersistentRecordsNeedNoHook) {
  const auto issue = qvacme::parse_command_line(
      {"issue", "--directory", "https://ca.test/dir", "-d", "a.test", "--challenge", "dns-persist-01"});
  ASSERT_EQ(issue.kind, qvacme::CommandLine::Kind::kIssue) << issue.error;
  EXPECT_TRUE(issue.issue.persist);
  EXPECT_EQ(qvtest::json_eval(qvacme::settings_json(issue.issue), "[d['challenge'], 'dns_hook' in d]"),
            "[\"dns-persist-01\", false]");
  const auto persist = qvacme::parse_command_line({"persist", "--directory", "https://ca.test/dir", "-d", "a.test", "--check"});
  ASSERT_EQ(persist.kind, qvacme::CommandLine::Kind::kPersist) << persist.error;
  EXPECT_TRUE(persist.issue.persist);
  EXPECT_TRUE(persist.issue.check);
  const auto dns01 = qvacme::parse_command_line({"issue", "--directory", "https://ca.test/dir", "-d", "a.test", "--dns-hook", "h"});
  EXPECT_FALSE(dns01.issue.persist);
  EXPECT_EQ(qvtest::json_eval(qvacme::settings_json(dns01.issue), "'challenge' in d"), "false");
}

}  // namespace

// Every text read is UTF-8: a surrogate escape without its partner, and each
// byte that is not UTF-8, reads as U+FFFD; a pair reads as its one character.
TEST(QvacmeJson, WhatIsNotUtf8ReadsAsReplacement) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {"\"caf\xc3\xa9 \xff\xc3\"", "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd"},  // raw bytes, not UTF-8
  };
  for (const auto& c : cases) {
    qvacme::JsonValue v;
    ASSERT_TRUE(qvacme::parse_json(c.json, v)) << c.json;
    EXPECT_EQ(v.text, c.text) << c.json;
  }
}
