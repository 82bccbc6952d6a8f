// SPDX-License-Identifier: Apache-2.0
// The DNS providers' common parts: the credentials file, the record lock
// and the value lists of record sets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/providers/credentials.h"
#include "dns/providers/http.h"
#include "dns/providers/provider.h"
#include "shared/shared_library.h"
#include "shared/stop.h"
#include "storage/files.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

namespace {

using qvacme::Secrets;

TEST(DnsCredentials, LinesAreNameEqualsValue) {
  const struct {
    const char* what;
    std::string text;
    // Holds the names left at the end, not the lines read: "A=1\nA=2\n" expects the single pair A,
    // 2, because the size of this list is compared with the number of names stored.
    std::vector<std::pair<std::string, std::string>> want;  // empty with why: refused
    std::string why;
  } cases[] = {
      {"plain", "A=1\nB_2=two words\n", {{"A", "1"}, {"B_2", "two words"}}, ""},
      {"spaces around name and value, CRLF", "  A =  x y \r\nB=z\r\n", {{"A", "x y"}, {"B", "z"}}, ""},
      {"comments and blank lines", "# a comment\n\n   \nA=1\n  # indented comment\n", {{"A", "1"}}, ""},
      {"no final newline", "A=1", {{"A", "1"}}, ""},
      {"quoted values lose their quotes", "A=\"q v\"\nB='s'\nC=\"half\n", {{"A", "q v"}, {"B", "s"}, {"C", "\"half"}}, ""},
      {"= inside a value stays", "A=b64==\n", {{"A", "b64=="}}, ""},
      {"an empty value", "A=\n", {{"A", ""}}, ""},
      {"the last of a name given twice", "A=1\nA=2\n", {{"A", "2"}}, ""},
      {"a line without =", "A=1\nsecret-looking-line\n", {}, "creds: line 2: not NAME=VALUE"},
      {"a name with a dash", "A-B=1\n", {}, "creds: line 1: not NAME=VALUE"},
      {"a name starting with a digit", "1A=1\n", {}, "creds: line 1: not NAME=VALUE"},
      {"no name", "=value\n", {}, "creds: line 1: not NAME=VALUE"},
      {"export prefix", "export A=1\n", {}, "creds: line 1: not NAME=VALUE"},
  };
  for (const auto& c : cases) {
    std::string text = c.text, why;
    Secrets s;
    const bool ok = qvacme::parse_credentials(text, "creds", s, why);
    // A non-empty reason is what marks a case as a refusal; want is not looked at then.
    if (!c.why.empty()) {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(why, c.why) << c.what;
      // The reason never carries the line itself.
      EXPECT_EQ(why.find("secret"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(ok) << c.what << ": " << why;
    // The loop below looks up just the wanted names, so this count is what catches a surplus one,
    // such as a comment line taken for a setting.
    EXPECT_EQ(s.names().size(), c.want.size()) << c.what;
    for (const auto& [name, value] : c.want) {
      // Has to be fatal: the next line dereferences what find returns for this name.
      ASSERT_TRUE(s.has(name)) << c.what << ": " << name;
      EXPECT_EQ(*s.find(name), value) << c.what << ": " << name;
    }
  }
}

// Covers the three ways a value leaves its holder: moving a Secrets, wiping a Secrets and wiping a
// plain string.
TEST(DnsCredentials, SecretsAreGoneAfterWipeAndMove) {
  Secrets a;
  a.set("K", "value");
  Secrets b = std::move(a);
  // The moved-from object is questioned on purpose. A move has to leave no copy behind, which the
  // standard library does not promise for short strings.
  EXPECT_FALSE(a.has("K"));
  EXPECT_EQ(b.get("K"), "value");
  EXPECT_EQ(b.get("MISSING", "fallback"), "fallback");
  b.wipe();
  EXPECT_FALSE(b.has("K"));
  std::string text = "abc";
  qvacme::wipe_text(text);
  EXPECT_TRUE(text.empty());
}

// Compares the whole refusal text, owner included. Since the tests may run under any user, the
// owner's part is first taken from a real refusal and then built into the expected reasons.
TEST(DnsCredentials, TheFileMustBeClosedToGroupAndOthers) {
  qvtest::TempDir dir;
  const std::string path = dir.file("creds");
  // Provokes a refusal with a file of mode 0640 and cuts out what stands between "owner " and ",
  // mode". From "owner build (uid 1000), mode 0640" it returns "build (uid 1000)".
  const std::string user = [] {
    std::string why;
    qvtest::TempDir d;
    qvtest::write_file(d.file("f"), "");
    chmod(d.file("f").c_str(), 0640);
    qvacme::read_secret_file(d.file("f"), why);
    // "...: not trusted: owner NAME (uid N), mode 0640; wanted owner NAME (uid N) and ..."
    const size_t from = why.find("owner ") + 6;
    return why.substr(from, why.find(", mode") - from);
  }();
  const std::string refused = path + ": not trusted: owner " + user + ", mode ";
  const std::string wanted = "; wanted owner " + user + " and no access for group or others";
  // Only the bits of group and others decide. 0700 is taken although the owner may execute the
  // file, while 0601 and 0610 are refused for a single execute bit.
  const struct {
    int mode;
    bool taken;
  } cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false},
               {0660, false}, {0644, false}, {0601, false}, {0610, false}};
  for (const auto& c : cases) {
    // The previous case may have left the file at 0400, which an ordinary user cannot open for
    // writing. Removing it first lets each case start with a new file.
    unlink(path.c_str());
    qvtest::write_file(path, "TOKEN=s3cret\n");
    // chmod sets the exact mode, whatever the umask made of it when the file was created.
    chmod(path.c_str(), static_cast<mode_t>(c.mode));
    Secrets s;
    std::string why;
    const bool ok = qvacme::load_credentials(path, s, why);
    char mode[8];
    // Four octal digits with a leading zero, as the reason prints them: 0640 becomes "0640", not
    // "640".
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    if (c.taken) {
      EXPECT_TRUE(ok) << mode << ": " << why;
      EXPECT_EQ(s.get("TOKEN"), "s3cret") << mode;
    } else {
      EXPECT_FALSE(ok) << mode;
      EXPECT_EQ(why, refused + mode + wanted);
      EXPECT_FALSE(s.has("TOKEN"));
    }
  }
  // Links and other file types are refused as for any trusted file.
  unlink(path.c_str());
  qvtest::write_file(dir.file("real"), "A=1\n");
  chmod(dir.file("real").c_str(), 0600);
  // The target is a regular file of mode 0600 that would be taken under its own name, so the link
  // is the sole cause of the refusal.
  ASSERT_EQ(symlink(dir.file("real").c_str(), path.c_str()), 0);
  Secrets s;
  std::string why;
  EXPECT_FALSE(qvacme::load_credentials(path, s, why));
  EXPECT_EQ(why, path + ": not trusted: a symbolic link");
  // This file was never made. The reason is then the path and the system's own text for the error.
  EXPECT_FALSE(qvacme::load_credentials(dir.file("none"), s, why));
  EXPECT_EQ(why, dir.file("none") + ": No such file or directory");
}

// A name the provider does not read is refused, naming what was meant.
TEST(DnsCredentials, UnknownNamesAreRefusedWithTheNameMeant) {
  // Each row gives a provider, a name and the full expected answer, so a change of wording in
  // unknown_credential or of a provider's list of names shows up here.
  const struct {
    const char* provider;
    const char* name;
    std::string why;  // "": read
  } cases[] = {
      {"rfc2136", "RFC2136_SERVER", ""},
      {"rfc2136", "RFC2136_TSIG_FILE", ""},
      {"powerdns", "DNS_CA_FILE", ""},
      // lego's and certbot's names of the same settings.
      {"rfc2136", "RFC2136_NAMESERVER", "rfc2136 does not read RFC2136_NAMESERVER (lego's name): did you mean RFC2136_SERVER?"},
      {"rfc2136", "dns_rfc2136_secret", "rfc2136 does not read dns_rfc2136_secret (certbot's name): did you mean RFC2136_TSIG_SECRET?"},
      {"powerdns", "PDNS_API_KEY", "powerdns does not read PDNS_API_KEY (lego's name): did you mean POWERDNS_API_KEY?"},
      {"powerdns", "PDNS_SERVER_NAME", "powerdns does not read PDNS_SERVER_NAME (lego's name): did you mean POWERDNS_SERVER_ID?"},
      {"cloudflare", "CF_DNS_API_TOKEN", "cloudflare does not read CF_DNS_API_TOKEN (lego's name): did you mean CLOUDFLARE_API_TOKEN?"},
      {"cloudflare", "CLOUDFLARE_API_KEY",
       "cloudflare does not read CLOUDFLARE_API_KEY (lego's name): qvacme takes an API token with Zone.DNS edit "
       "permission (CLOUDFLARE_API_TOKEN), not the global API key"},
      {"acme-dns", "ACME_DNS_API_BASE", "acme-dns does not read ACME_DNS_API_BASE (lego's name): did you mean ACMEDNS_BASE_URL?"},
      // lego's settings that are options of ours.
      {"rfc2136", "RFC2136_PROPAGATION_TIMEOUT",
       "rfc2136 does not read RFC2136_PROPAGATION_TIMEOUT (lego's name): qvacme's --propagation-timeout sets that"},
      {"route53", "AWS_POLLING_INTERVAL",
       "route53 does not read AWS_POLLING_INTERVAL (lego's name): qvacme's --propagation-interval sets that"},
      // Near names: a typo, a swap, another case; the name of another provider.
      {"rfc2136", "RFC2136_TSIG_SECERT", "rfc2136 does not read RFC2136_TSIG_SECERT: did you mean RFC2136_TSIG_SECRET?"},
      {"rfc2136", "rfc2136_tsig_key", "rfc2136 does not read rfc2136_tsig_key: did you mean RFC2136_TSIG_KEY?"},
      {"powerdns", "POWERDNS_APIKEY", "powerdns does not read POWERDNS_APIKEY: did you mean POWERDNS_API_KEY?"},
      {"powerdns", "CLOUDFLARE_API_TOKEN",
       "powerdns does not read CLOUDFLARE_API_TOKEN; it reads POWERDNS_API_URL, POWERDNS_API_KEY, POWERDNS_SERVER_ID, "
       "POWERDNS_ZONE, POWERDNS_TTL and DNS_CA_FILE (qvacme dns-providers)"},
  };
  for (const auto& c : cases) {
    const qvacme::ProviderInfo* info = qvacme::find_provider(c.provider);
    ASSERT_NE(info, nullptr) << c.provider;
    // unknown_credential returns its verdict as text: an empty string means that the provider
    // reads the name.
    EXPECT_EQ(qvacme::unknown_credential(*info, c.name), c.why) << c.provider << " " << c.name;
  }
  // A name ending in '*' stands for every name it begins.
  const qvacme::ProviderInfo pattern{"t", "test", {{"T_OPTION_*", false, ""}}, nullptr, nullptr};
  // The name begins with "T_OPTION_", the pattern without its star. T_OTHER below shares only
  // "T_O" with it and so gets a reason.
  EXPECT_EQ(qvacme::unknown_credential(pattern, "T_OPTION_ANY_THING"), "");
  EXPECT_NE(qvacme::unknown_credential(pattern, "T_OTHER"), "");
}

// Writes text at path with mode.
void secret_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // A file left by an earlier call may be read-only; removing it makes the write independent of
  // its mode.
  unlink(path.c_str());
  qvtest::write_file(path, text);
  // Done after the write because the umask could have taken bits away: 0644 has to be really open
  // to others for the refusals to be tested.
  chmod(path.c_str(), mode);
}

// Sets (or, for nullptr, unsets) $CREDENTIALS_DIRECTORY while it lives.
struct CredentialsDirectory {
  explicit CredentialsDirectory(const char* dir) {
    // A null dir also clears a variable inherited from the environment of the test run, so those
    // cases do not depend on where they run. The 1 makes setenv replace an existing value.
    if (dir) setenv("CREDENTIALS_DIRECTORY", dir, 1); else unsetenv("CREDENTIALS_DIRECTORY");
  }
  // The variable is removed, not put back to its earlier value. Two of these must therefore not
  // overlap: the end of the inner one would unset the variable for the outer one.
  ~CredentialsDirectory() { unsetenv("CREDENTIALS_DIRECTORY"); }
};

// NAME_FILE=PATH and $CREDENTIALS_DIRECTORY/NAME, with the credentials
// file's own lines first, and every file read under the secret file's rules.
TEST(DnsCredentials, ValuesComeFromFilesAndTheCredentialsDirectory) {
  qvtest::TempDir dir;
  const std::string creds = dir.file("creds"), key = dir.file("key"), systemd = dir.file("systemd");
  ASSERT_EQ(mkdir(systemd.c_str(), 0700), 0);
  // The spaces and the newline are there to be trimmed: the expected value is "s3cret-from-file"
  // alone.
  secret_file(key, "  s3cret-from-file\n");
  secret_file(systemd + "/POWERDNS_API_KEY", "from-systemd\n", 0400);
  // The port differs from the 8081 of the credentials file, so the URL found later tells which of
  // the two sources was used.
  secret_file(systemd + "/POWERDNS_API_URL", "http://127.0.0.1:1\n", 0400);
  secret_file(dir.file("open"), "x\n", 0644);
  // Holds only a newline, so nothing is left after trimming and the file counts as empty.
  secret_file(dir.file("empty"), "\n");
  const std::string url = "POWERDNS_API_URL=http://127.0.0.1:8081\n";
  const struct {
    const char* what;
    std::string text;       // the credentials file
    bool systemd;           // $CREDENTIALS_DIRECTORY set
    std::string key;        // POWERDNS_API_KEY's value; "" with why: refused
    // Compared as a beginning, not as the whole reason: the "not trusted: owner" case stops before
    // the part that depends on the user.
    std::string why;        // the reason after "CREDS: "
    std::vector<std::string> sources;
  } cases[] = {
      {"NAME_FILE", url + "POWERDNS_API_KEY_FILE=" + key + "\n", false, "s3cret-from-file", "",
       {"POWERDNS_API_KEY from " + key}},
      {"the directory fills in what the file lacks", url, true, "from-systemd", "",
       {"POWERDNS_API_KEY from $CREDENTIALS_DIRECTORY"}},
      {"the file's line goes first", url + "POWERDNS_API_KEY=own\n", true, "own", "", {}},
      {"NAME and NAME_FILE", url + "POWERDNS_API_KEY=a\nPOWERDNS_API_KEY_FILE=" + key + "\n", false, "",
       "POWERDNS_API_KEY and POWERDNS_API_KEY_FILE are both given; give one of them", {}},
      {"a relative path", url + "POWERDNS_API_KEY_FILE=key\n", false, "",
       "POWERDNS_API_KEY_FILE wants the absolute path of the file that holds POWERDNS_API_KEY", {}},
      {"a file others may read", url + "POWERDNS_API_KEY_FILE=" + dir.file("open") + "\n", false, "",
       "POWERDNS_API_KEY_FILE: " + dir.file("open") + ": not trusted: owner", {}},
      {"an empty file", url + "POWERDNS_API_KEY_FILE=" + dir.file("empty") + "\n", false, "",
       "POWERDNS_API_KEY_FILE: " + dir.file("empty") + ": empty, wanted the value of POWERDNS_API_KEY", {}},
      {"a file that is not there", url + "POWERDNS_API_KEY_FILE=" + dir.file("none") + "\n", false, "",
       "POWERDNS_API_KEY_FILE: " + dir.file("none") + ": No such file or directory", {}},
      {"_FILE of a name the provider does not read", url + "POWERDNS_KEY_FILE=" + key + "\n", false, "",
       "powerdns does not read POWERDNS_KEY_FILE", {}},
      {"lego's name", url + "PDNS_API_KEY=x\n", true, "",
       "powerdns does not read PDNS_API_KEY (lego's name): did you mean POWERDNS_API_KEY?", {}},
  };
  const qvacme::ProviderInfo& info = *qvacme::find_provider("powerdns");
  for (const auto& c : cases) {
    secret_file(creds, c.text);
    // Lives until the end of this round, also when the round leaves by continue, so the next case
    // starts without the variable.
    const CredentialsDirectory env(c.systemd ? systemd.c_str() : nullptr);
    Secrets s;
    std::string why;
    std::vector<std::string> sources;
    const bool ok = qvacme::provider_credentials(info, creds, s, why, &sources);
    if (!c.why.empty()) {
      EXPECT_FALSE(ok) << c.what;
      // rfind with position 0 can match only at the very start, which makes it a test for a
      // prefix. It is used in this way throughout the tests.
      EXPECT_EQ(why.rfind(creds + ": " + c.why, 0), 0u) << c.what << ": " << why;
      // The key file's content begins with s3cret; a reason may name the file and the setting but
      // must not quote the value.
      EXPECT_EQ(why.find("s3cret"), std::string::npos) << c.what;
      continue;
    }
    ASSERT_TRUE(ok) << c.what << ": " << why;
    EXPECT_EQ(s.get("POWERDNS_API_KEY"), c.key) << c.what;
    // With the directory set, it offers a URL too, but the line in the file wins: port 8081, not
    // 1.
    EXPECT_EQ(s.get("POWERDNS_API_URL"), "http://127.0.0.1:8081") << c.what;
    // Lists only values that came from somewhere other than the file's own lines. The URL is
    // therefore not listed, and a key given directly leaves the list empty.
    EXPECT_EQ(sources, c.sources) << c.what;
    // NAME_FILE is replaced by the NAME it stands for, so a provider finds the value under one
    // name, whatever its source.
    EXPECT_FALSE(s.has("POWERDNS_API_KEY_FILE")) << c.what;
  }
  // Under systemd no file is needed; a file there that others may read is refused.
  const CredentialsDirectory env(systemd.c_str());
  Secrets s;
  std::string why;
  // Without a credentials file the directory has to supply both required values. The URL now has
  // port 1, the directory's own.
  ASSERT_TRUE(qvacme::provider_credentials(info, std::nullopt, s, why)) << why;
  EXPECT_EQ(s.get("POWERDNS_API_URL"), "http://127.0.0.1:1");
  // 0444 lets group and others read the file. That refuses the whole set instead of skipping the
  // one value, and the reason starts with the directory's variable since there is no credentials
  // file to name.
  chmod((systemd + "/POWERDNS_API_URL").c_str(), 0444);
  Secrets t;
  EXPECT_FALSE(qvacme::provider_credentials(info, std::nullopt, t, why));
  EXPECT_EQ(why.rfind("$CREDENTIALS_DIRECTORY: " + systemd + "/POWERDNS_API_URL: not trusted: owner", 0), 0u) << why;
}

// RFC2136_TSIG_FILE: a key file as tsig-keygen writes it, or the reason.
TEST(DnsCredentials, Rfc2136ReadsKeyFiles) {
  qvtest::TempDir dir;
  const std::string file = dir.file("tsig.key");
  const std::string one = "key \"qv-key\" {\n\talgorithm hmac-sha512;\n\tsecret \"c2VjcmV0\";\n};\n";
  // The second key is written on one line with its name unquoted, so the parser meets both layouts
  // in one file. The two algorithms differ as well, which shows in describe() which key was
  // chosen.
  const std::string two = one + "# another\nkey other { algorithm hmac-sha256; secret \"b3RoZXI=\"; };\n";
  // The last case removes the three final characters of the key file, "};\n", which leaves the
  // block of the key open.
  const struct {
    const char* what;
    std::string text;
    std::vector<std::pair<const char*, std::string>> lines;  // beside RFC2136_TSIG_FILE
    std::string shown;  // describe(), or the reason of the refusal after "rfc2136: "
    bool made;
  } cases[] = {
      {"one key", one, {}, "TSIG key qv-key (hmac-sha512) from " + file, true},
      {"comments of each kind", "/* made by\n tsig-keygen */ // here\n" + one, {}, "TSIG key qv-key (hmac-sha512) from " + file, true},
      {"the key named", two, {{"RFC2136_TSIG_KEY", "other"}}, "TSIG key other (hmac-sha256) from " + file, true},
      {"two keys, none named", two, {}, "RFC2136_TSIG_FILE " + file + ": holds 2 keys; RFC2136_TSIG_KEY names the one to use", false},
      {"the key named is not there", one, {{"RFC2136_TSIG_KEY", "nope"}}, "RFC2136_TSIG_FILE " + file + ": holds no key nope", false},
      {"another algorithm given", one, {{"RFC2136_TSIG_ALGORITHM", "hmac-sha256"}},
       "RFC2136_TSIG_ALGORITHM hmac-sha256, but the key in " + file + " is hmac-sha512", false},
      {"a secret besides", one, {{"RFC2136_TSIG_SECRET", "eA=="}},
       "RFC2136_TSIG_FILE and RFC2136_TSIG_SECRET are both given; give one of them", false},
      {"no secret in it", "key k { algorithm hmac-sha256; };\n", {}, "RFC2136_TSIG_FILE " + file + ": not a key file", false},
      {"a string left open", "key \"k { algorithm hmac-sha256; secret \"x\"; };\n", {}, "RFC2136_TSIG_FILE " + file + ": not a key file", false},
      {"cut short", one.substr(0, one.size() - 3), {}, "RFC2136_TSIG_FILE " + file + ": not a key file", false},
  };
  for (const auto& c : cases) {
    secret_file(file, c.text);
    Secrets s;
    // The values are set directly, without provider_credentials: the rfc2136 provider itself opens
    // the key file and picks the key when it is made.
    s.set("RFC2136_TSIG_FILE", file);
    for (const auto& [name, value] : c.lines) s.set(name, value);
    std::string why;
    // s is moved into the provider here, so the checks below can rely only on made and why.
    auto made = qvacme::make_provider(*qvacme::find_provider("rfc2136"), std::move(s), qvacme::ProviderLimits{}, why);
    if (c.made) {
      ASSERT_NE(made, nullptr) << c.what << ": " << why;
      EXPECT_EQ(made->describe(), c.shown) << c.what;
    } else {
      EXPECT_EQ(made, nullptr) << c.what;
      EXPECT_EQ(why.rfind("rfc2136: " + c.shown, 0), 0u) << c.what << ": " << why;
      // This is the secret as it stands in the first key, and it must not appear in a reason even
      // when that very file is refused.
      EXPECT_EQ(why.find("c2VjcmV0"), std::string::npos) << c.what;
    }
  }
  // Without any key: unsigned updates; a name without its secret is refused.
  Secrets none;
  std::string why;
  auto unsigned_updates = qvacme::make_provider(*qvacme::find_provider("rfc2136"), std::move(none), qvacme::ProviderLimits{}, why);
  ASSERT_NE(unsigned_updates, nullptr) << why;
  // A setup without any key is accepted, but describe() has to say that the updates are unsigned.
  EXPECT_EQ(unsigned_updates->describe().rfind("no TSIG key: updates go unsigned", 0), 0u);
  Secrets half;
  // A key name alone shows that signing was wanted, so it is refused instead of falling back to
  // unsigned updates.
  half.set("RFC2136_TSIG_KEY", "k");
  EXPECT_EQ(qvacme::make_provider(*qvacme::find_provider("rfc2136"), std::move(half), qvacme::ProviderLimits{}, why), nullptr);
  EXPECT_EQ(why.rfind("rfc2136: RFC2136_TSIG_KEY and RFC2136_TSIG_SECRET go together", 0), 0u) << why;
}

// A record name can hold several values at once: in ACME a domain and its wildcard share one
// _acme-challenge name. Adding appends at the end, or changes nothing if the value is there;
// removing keeps the order of the rest and may leave an empty list.
TEST(DnsProviders, ValuesAreAddedBesideOthersAndOnlyOursRemoved) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qvacme::with_value({}, "a"), V({"a"}));
  EXPECT_EQ(qvacme::with_value({"other"}, "a"), V({"other", "a"}));
  EXPECT_EQ(qvacme::with_value({"a", "other"}, "a"), V({"a", "other"}));
  EXPECT_EQ(qvacme::without_value({"other", "a", "wild"}, "a"), V({"other", "wild"}));
  EXPECT_EQ(qvacme::without_value({"other"}, "a"), V({"other"}));
  EXPECT_EQ(qvacme::without_value({"a"}, "a"), V({}));
}

TEST(DnsProviders, EachListsWhatItNeedsAndMissingOnesAreNamed) {
  for (const auto* p : qvacme::all_providers()) {
    // Compares addresses, not names: two entries with the same name would fail here, because the
    // lookup can return only one of them.
    EXPECT_EQ(qvacme::find_provider(p->name), p);
    EXPECT_FALSE(p->credentials.empty()) << p->name;
    // rfc2136 needs nothing: without a key its updates go unsigned.
    const bool needs = std::any_of(p->credentials.begin(), p->credentials.end(),
                                   [](const qvacme::CredentialSpec& c) { return c.required; });
    // Providers without a required credential would be made from an empty set, so the refusal
    // below cannot be asked of them.
    if (!needs) continue;
    Secrets none;
    std::string why;
    EXPECT_EQ(qvacme::make_provider(*p, std::move(none), qvacme::ProviderLimits{}, why), nullptr) << p->name;
    EXPECT_EQ(why.rfind(std::string(p->name) + ": ", 0), 0u) << why;
  }
  EXPECT_EQ(qvacme::find_provider("no-such-provider"), nullptr);
  // A and C are required and B is not, so B must not be named in any of the messages below.
  const qvacme::ProviderInfo info{"t", "test", {{"A", true, ""}, {"B", false, ""}, {"C", true, ""}}, nullptr, nullptr};
  Secrets s;
  EXPECT_EQ(qvacme::missing_credentials(info, s), "t: A, C are missing from the credentials file (--dns-credentials)");
  s.set("A", "x");
  // A value that is present but empty still counts as missing. The message then names C alone and
  // turns to the singular.
  s.set("C", "");
  EXPECT_EQ(qvacme::missing_credentials(info, s), "t: C is missing from the credentials file (--dns-credentials)");
  s.set("C", "y");
  EXPECT_EQ(qvacme::missing_credentials(info, s), "");
}

// SharedLibrary reports failures through why() instead of throwing, so a caller can bind several
// symbols in a row and look at the reason once at the end.
TEST(DnsProviders, ALibraryOrSymbolThatIsNotThereIsOneLine) {
  const struct {
    const char* soname;
    const char* symbol;
    std::string why_starts;  // "": loaded
    const char* why_names;
  } cases[] = {
      {"libc.so.6", "strlen", "", ""},
      {"libqvacme-none.so.0", "strlen", "cannot load libqvacme-none.so.0: ", "libqvacme-none.so.0"},
      {"libc.so.6", "qvacme_no_such_symbol", "cannot load libc.so.6: ", "qvacme_no_such_symbol"},
  };
  for (const auto& c : cases) {
    qvacme::SharedLibrary library(c.soname);
    // Starts as null, so that a bind that did nothing can be told from one that worked.
    size_t (*found)(const char*) = nullptr;
    library.bind(found, c.symbol);
    if (c.why_starts.empty()) {
      EXPECT_EQ(library.why(), "") << c.soname;
      ASSERT_NE(found, nullptr);
      // Calling it shows that the address really is that of strlen, not merely non-null.
      EXPECT_EQ(found("four"), 4u);
      continue;
    }
    EXPECT_EQ(found, nullptr) << c.soname << " " << c.symbol;
    // Only the start and the name at fault are compared, since the words between them come from
    // the dynamic loader and can differ between systems.
    EXPECT_EQ(library.why().rfind(c.why_starts, 0), 0u) << library.why();
    EXPECT_NE(library.why().find(c.why_names), std::string::npos) << library.why();
    EXPECT_EQ(library.why().find('\n'), std::string::npos) << library.why();
    // Nothing is looked up after a failure, and the first reason stays.
    const std::string first = library.why();
    // After the failed lookup in libc.so.6 this symbol does exist there. That the pointer stays
    // null shows that the recorded failure, not the lack of the symbol, stops the second bind.
    library.bind(found, "strlen");
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(library.why(), first);
  }
}

// Set by make_nothing alone; tells whether make_provider got as far as calling the factory.
bool made = false;
// Returns null, just as a refusal by make_provider does, so the result alone would not show that
// it ran; the flag does.
std::unique_ptr<qvacme::DnsProvider> make_nothing(Secrets, const qvacme::ProviderLimits&, std::string&) {
  made = true;
  return nullptr;
}
const std::string& load_missing_library() {
  // Static because the function returns a reference to the text that this object holds; a local
  // object would be gone on return.
  static const qvacme::SharedLibrary missing("libqvacme-none.so.0");
  return missing.why();
}

// make_provider has to run the library check before the factory. The one required credential is
// given, so the refusal cannot come from the check for missing ones.
TEST(DnsProviders, AProviderWhoseLibraryCannotBeLoadedIsNotMade) {
  const qvacme::ProviderInfo info{"t", "test", {{"A", true, ""}}, make_nothing, load_missing_library};
  Secrets s;
  s.set("A", "x");
  std::string why;
  EXPECT_EQ(qvacme::make_provider(info, std::move(s), qvacme::ProviderLimits{}, why), nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(why.rfind("t: cannot load libqvacme-none.so.0: ", 0), 0u) << why;
}

bool mapped(const char* soname) {
  // RTLD_NOLOAD makes dlopen answer only for a library that is already mapped; without it the
  // question itself would load the library. A successful call takes a reference, which dlclose
  // gives back.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Makes exec, cloudflare, rfc2136 and route53 in turn; exits 0 when libcurl,
// ldns and expat were mapped only once a provider that calls them was made
// (route53, made last, checks that none of the others mapped expat).
void make_each_and_exit() {
  // The order of the rows matters, as each library has to be unmapped until its own row. Once
  // loaded by an earlier provider, it would fail the check before its own.
  const struct {
    const char* provider;
    const char* soname;  // nullptr: neither
  } cases[] = {{"exec", nullptr},
               {"cloudflare", "libcurl.so.4"},
               {"rfc2136", "libldns.so.3"},
               {"route53", "libexpat.so.1"}};
  for (const auto& c : cases) {
    const qvacme::ProviderInfo* info = qvacme::find_provider(c.provider);
    Secrets s;
    // Only the required credentials are set, enough to pass the check for missing ones. rfc2136
    // requires none and is made without a key.
    for (const auto& spec : info->credentials)
      if (spec.required) s.set(spec.name, "eA==");
    // exec: no library; the others: theirs, once made.
    const auto its_library = [&] {
      return c.soname ? mapped(c.soname)
                      : mapped("libcurl.so.4") || mapped("libldns.so.3") || mapped("libexpat.so.1");
    };
    const bool before = its_library();
    std::string why;
    // The provider is a temporary that is destroyed at the end of this condition. The check after
    // it therefore also needs the library to stay mapped once its provider is gone.
    if (!qvacme::make_provider(*info, std::move(s), qvacme::ProviderLimits{}, why)) {
      fprintf(stderr, "%s: %s\n", c.provider, why.c_str());
      // _exit ends the process at once, without exit handlers or static destructors. The message
      // is out already, because stderr is not buffered.
      _exit(1);
    }
    const bool after = its_library();
    // cloudflare passes with before 0 and after 1. For exec the second value must be 0 as well, as
    // none of the three libraries may appear.
    if (before || after != (c.soname != nullptr)) {
      fprintf(stderr, "%s: %s mapped before %d, after %d\n", c.provider, c.soname ? c.soname : "a library", before,
              after);
      _exit(1);
    }
  }
  _exit(0);
}

// In a process of its own: the other tests here load libcurl.
TEST(DnsProvidersDeathTest, EachLibraryIsLoadedWhenItsProviderIsMade) {
  // The threadsafe style starts the test program anew for the child. The fast style only forks,
  // and the child would inherit each library that earlier tests had mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(make_each_and_exit(), testing::ExitedWithCode(0), "");
}

TEST(DnsProviders, TwoChangesOfOneRecordNameTakeTurns) {
  qvtest::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  // Made at the first lock.
  const std::string locks = dir.path() + "/locks";
  {
    // The last argument is the longest wait in seconds. This lock is held to the end of the block,
    // so the second one for the same name has to run into that limit.
    qvacme::RecordNameLock first(locks, "_acme-challenge.example.org", 1);
    ASSERT_TRUE(first.held()) << first.why();
    // The same name in another case is the same record.
    qvacme::RecordNameLock second(locks, "_ACME-challenge.Example.org.", 1);
    EXPECT_FALSE(second.held());
    // The reason keeps the spelling the caller gave, with its capitals and final dot, although the
    // comparison ignores both.
    EXPECT_EQ(second.why(), "the record _ACME-challenge.Example.org. is being changed by another run still, after 1 s");
    qvacme::RecordNameLock other(locks, "_acme-challenge.example.net", 1);
    EXPECT_TRUE(other.held()) << other.why();
  }
  // The locks above were released when their block ended. This one stays held to the end of the
  // test and is what the cleanup lock below waits for.
  qvacme::RecordNameLock again(locks, "_acme-challenge.example.org", 1);
  EXPECT_TRUE(again.held()) << again.why();
  {
    // A stop that came before the wait does not end it: the cleanup after
    // a stop still waits for its turn.
    const qvacme::StopSignals signals;
    // The StopSignals object has to exist first, or SIGTERM would end the test process. raise
    // returns only after the handler has run, so the signal can be checked on the next line.
    raise(SIGTERM);
    ASSERT_EQ(qvacme::stop_signal(), SIGTERM);
    qvacme::RecordNameLock cleanup(locks, "_acme-challenge.example.org", 1);
    EXPECT_FALSE(cleanup.held());
    // The reason is the elapsed second, not the signal, which shows that the wait ran its full
    // length.
    EXPECT_EQ(cleanup.why(), "the record _acme-challenge.example.org is being changed by another run still, after 1 s");
  }
}

// The HTTP client against a TLS server on 127.0.0.1.
class DnsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    ASSERT_TRUE(server_.ok()) << server_.error();
    // The stream is a temporary, closed at the end of this statement, so the certificate is
    // complete on disk before a request reads it.
    std::ofstream(ca_.file("ca.pem")) << server_.ca_pem();
  }
  // Builds a GET that trusts the test server's CA through ca_file. Tests change single fields of
  // the copy they get, for example by dropping ca_file to see the request refused.
  qvacme::HttpRequest request(const std::string& path) const {
    qvacme::HttpRequest r;
    r.url = server_.base_url() + path;
    r.ca_file = ca_.file("ca.pem");
    r.timeout_seconds = 30;
    return r;
  }
  // Gives the same answer to every request; the X-Request-Id header is there for the check of
  // header lookup.
  qvtest::TlsTestServer server_{[](const std::string&) {
    return qvtest::http_answer(201, "{\"ok\":true}", "X-Request-Id: 7\r\n");
  }};
  qvtest::TempDir ca_;
};

TEST_F(DnsHttp, SendsTheRequestAndReadsTheAnswer) {
  // The final dot of the zone and the query have to reach the server unchanged, while the message
  // built at the end has to drop the query.
  qvacme::HttpRequest r = request("/api/v1/zones/a.test.?key=s3cret");
  r.method = "PATCH";
  r.headers = {"X-API-Key: s3cret", "Content-Type: application/json"};
  r.body = "{\"rrsets\":[]}";
  qvacme::HttpResponse got;
  std::string why;
  ASSERT_TRUE(qvacme::http_request(r, got, why)) << why;
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "{\"ok\":true}");
  // The server sends the name as X-Request-Id, so the lookup has to ignore case.
  EXPECT_EQ(got.header("x-request-id"), "7");
  const std::string sent = server_.last_request();
  EXPECT_EQ(sent.rfind("PATCH /api/v1/zones/a.test.?key=s3cret HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nX-API-Key: s3cret\r\n"), std::string::npos) << sent;
  // The empty line between headers and body is part of the search, so the body has to follow it
  // directly and without change.
  EXPECT_NE(sent.find("\r\n\r\n{\"rrsets\":[]}"), std::string::npos) << sent;
  // A failure names the request without its query.
  EXPECT_EQ(qvacme::http_failure(r, got), "HTTP 201 from PATCH " + server_.base_url() + "/api/v1/zones/a.test.: {\"ok\":true}");
}

// The trust anchors come from the limits (the test CA is trusted through
// them alone), and the headers with the key are gone once it is sent.
TEST_F(DnsHttp, ApiRequestsTakeTheLimitsAndWipeTheirHeaders) {
  qvacme::HttpRequest r = request("/zones");
  // With the request's own CA file gone, the connection can succeed only if api_request takes the
  // one from the limits.
  r.ca_file.reset();
  r.headers = {"X-API-Key: s3cret", "Accept: application/json"};
  qvacme::ProviderLimits limits;
  limits.ca_file = ca_.file("ca.pem");
  limits.timeout_seconds = 30;
  qvacme::HttpResponse got;
  std::string why;
  ASSERT_TRUE(qvacme::api_request(r, limits, got, why)) << why;
  EXPECT_EQ(got.status, 201);
  EXPECT_NE(server_.last_request().find("\r\nX-API-Key: s3cret\r\n"), std::string::npos);
  // All headers are emptied, Accept included, so a caller that wants to send r a second time has
  // to fill them in again.
  for (const std::string& header : r.headers) EXPECT_EQ(header, "");
}

TEST_F(DnsHttp, FailuresAreOneLineWithoutSecrets) {
  const struct {
    const char* what;
    qvtest::TlsTestServer::Misbehaviour misbehaviour;
    bool system_roots;  // no ca_file: the test CA is not trusted
    int timeout;
    bool stop;          // a stop signal comes while the request runs
    // Empty for the untrusted certificate, because that wording belongs to the TLS library; only
    // the start and the absence of secrets are checked then.
    std::string why_ends;
  } cases[] = {
      {"untrusted certificate", qvtest::TlsTestServer::Misbehaviour::kNone, true, 30, false, ""},
      {"no answer within the limit", qvtest::TlsTestServer::Misbehaviour::kNeverAnswer, false, 1, false,
       "timed out after 1 s"},
      {"a stop while waiting", qvtest::TlsTestServer::Misbehaviour::kNeverAnswer, false, 60, true,
       "interrupted by signal 15"},
  };
  for (const auto& c : cases) {
    server_.set_misbehaviour(c.misbehaviour);
    qvacme::HttpRequest r = request("/x?token=s3cret");
    r.timeout_seconds = c.timeout;
    if (c.system_roots) r.ca_file.reset();
    qvacme::HttpResponse got;
    std::string why;
    bool ok;
    {
      // In place before the thread starts, so that SIGTERM is caught instead of ending the test
      // process.
      const qvacme::StopSignals signals;
      std::thread stopper;
      if (c.stop)
        stopper = std::thread([] {
          // Gives the request time to be under way. Its own limit is 60 s in this case, so it is
          // the signal that ends it and not the timeout.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          kill(getpid(), SIGTERM);
        });
      ok = qvacme::http_request(r, got, why);
      // Joined inside the block, while the signal handling is still in place. Destroying a thread
      // that is still joinable would end the program.
      if (stopper.joinable()) stopper.join();
    }
    EXPECT_FALSE(ok) << c.what;
    // The request went to /x?token=s3cret; the reason shows the address only up to the path.
    EXPECT_EQ(why.rfind("GET " + server_.base_url() + "/x: ", 0), 0u) << c.what << ": " << why;
    EXPECT_EQ(why.find("s3cret"), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    if (!c.why_ends.empty()) {
      ASSERT_GE(why.size(), c.why_ends.size()) << why;
      EXPECT_EQ(why.substr(why.size() - c.why_ends.size()), c.why_ends) << c.what;
    }
  }
}

// An answer that never ends, or announces more than the bound, is refused
// with one line, and what was read of it stays under the bound.
TEST_F(DnsHttp, AnswersPastTheBoundAreRefused) {
  const struct {
    const char* what;
    qvtest::TlsTestServer::Misbehaviour misbehaviour;
  } cases[] = {
      {"a body until the connection closes, which never comes", qvtest::TlsTestServer::Misbehaviour::kEndlessAnswer},
      {"a Content-Length of 64 MiB", qvtest::TlsTestServer::Misbehaviour::kHugeAnswer},
  };
  // The answer has no Content-Length, which in HTTP/1.1 means that the body runs until the
  // connection closes. The misbehaviour set in the loop decides what follows.
  qvtest::TlsTestServer endless{[](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); }};
  ASSERT_TRUE(endless.ok()) << endless.error();
  std::ofstream(ca_.file("endless.pem")) << endless.ca_pem();
  for (const auto& c : cases) {
    endless.set_misbehaviour(c.misbehaviour);
    qvacme::HttpRequest r;
    r.url = endless.base_url() + "/zones?key=s3cret";
    r.ca_file = ca_.file("endless.pem");
    // Long enough that the size bound ends the request and not the clock, which the exact reason
    // below confirms.
    r.timeout_seconds = 60;
    qvacme::HttpResponse got;
    std::string why;
    EXPECT_FALSE(qvacme::http_request(r, got, why)) << c.what;
    EXPECT_EQ(why, "GET " + endless.base_url() + "/zones: the answer is larger than 1 MiB") << c.what;
    EXPECT_LE(got.body.size(), qvacme::kMaxApiAnswerBytes) << c.what;
  }
}

// Two steps are checked: secret_credential decides by name which values are secret, and redacted
// puts the name in angle brackets where such a value stood.
TEST(DnsCredentials, SecretValuesAreTakenOutOfTexts) {
  for (const char* name : {"CLOUDFLARE_API_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "ACMEDNS_PASSWORD",
                           "RFC2136_TSIG_SECRET", "POWERDNS_API_KEY", "MY_OWN_TOKEN"})
    EXPECT_TRUE(qvacme::secret_credential(name)) << name;
  // A name that contains KEY or TOKEN is not secret by that alone. RFC2136_TSIG_KEY holds the name
  // of the key, and TOKEN_FILE ends in _FILE, the form for a path.
  for (const char* name : {"AWS_ACCESS_KEY_ID", "RFC2136_TSIG_KEY", "ACMEDNS_USERNAME", "POWERDNS_API_URL",
                           "DNS_CA_FILE", "TOKEN_FILE"})
    EXPECT_FALSE(qvacme::secret_credential(name)) << name;

  Secrets all;
  // The slash and the quote are chosen because JSON may write them with a backslash. The value has
  // to be found plain, with only the quote escaped, and with both escaped.
  all.set("CLOUDFLARE_API_TOKEN", "tok/en\"1");
  all.set("AWS_SESSION_TOKEN", "abc");
  all.set("ACMEDNS_PASSWORD", "xabcx");  // holds the other secret: goes whole
  all.set("ACMEDNS_USERNAME", "user-1");
  // An empty value would match at every position of a text. It stays in the list of names but must
  // change nothing, as the last case shows.
  all.set("RFC2136_TSIG_SECRET", "");
  // The user name is left behind here, so it stays readable in the redacted texts. The names come
  // back sorted, not in the order in which they were set.
  const Secrets secrets = all.secret_part();
  EXPECT_EQ(secrets.names(), (std::vector<std::string>{"ACMEDNS_PASSWORD", "AWS_SESSION_TOKEN",
                                                       "CLOUDFLARE_API_TOKEN", "RFC2136_TSIG_SECRET"}));
  const struct {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"Authorization: Bearer tok/en\"1\r\n", "Authorization: Bearer <CLOUDFLARE_API_TOKEN>\r\n"},
      {"{\"echo\":\"Bearer tok/en\\\"1\"}", "{\"echo\":\"Bearer <CLOUDFLARE_API_TOKEN>\"}"},
      {"{\"echo\":\"Bearer tok\\/en\\\"1\"}", "{\"echo\":\"Bearer <CLOUDFLARE_API_TOKEN>\"}"},
      {"X-Api-User: user-1 X-Api-Key: xabcx; token abc, abcabc",
       "X-Api-User: user-1 X-Api-Key: <ACMEDNS_PASSWORD>; token <AWS_SESSION_TOKEN>, "
       "<AWS_SESSION_TOKEN><AWS_SESSION_TOKEN>"},
      {"nothing secret here", "nothing secret here"},
  };
  // Longer values have to go first: replacing abc before xabcx would give x<AWS_SESSION_TOKEN>x
  // and leave parts of the password. Each occurrence is replaced, so abcabc becomes two tags.
  for (const auto& c : cases) EXPECT_EQ(secrets.redacted(c.text), c.redacted) << c.text;
}

// Each provider against an API whose errors echo the request it got, the
// credentials included: the reason it gives holds none of them, nor a
// piece of one cut where the echo was shortened.
TEST(DnsProviders, ReasonsKeepNoSecretThatAnApiEchoes) {
  const struct {
    const char* provider;
    std::vector<std::pair<std::string, std::string>> credentials;  // API address and CA file added
    // Wraps the echoed headers in the error format of the provider's API, so that the provider
    // reads them as a genuine error message.
    std::string (*error)(const std::string& echo);
    const char* shown;  // what the reason must show instead
  } cases[] = {
      {"powerdns", {{"POWERDNS_API_KEY", "pdns-key-5c0e8a7f31d2"}},
       [](const std::string& echo) { return "{\"error\": \"" + echo + "\"}"; }, "<POWERDNS_API_KEY>"},
      {"cloudflare", {{"CLOUDFLARE_API_TOKEN", "cf-token-7d1e9b20a4c6"}},
       [](const std::string& echo) {
         return "{\"success\":false,\"errors\":[{\"code\":6003,\"message\":\"" + echo + "\"}]}";
       },
       "<CLOUDFLARE_API_TOKEN>"},
      {"route53",
       {{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "wJnslJLycGKJC5y4g2d"},
        {"AWS_SESSION_TOKEN", "aws-session/token+4a2c=="}},
       [](const std::string& echo) {
         return "<ErrorResponse xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\"><Error><Code>InvalidInput</Code>"
                "<Message>" + echo + "</Message></Error></ErrorResponse>";
       },
       "<AWS_SESSION_TOKEN>"},
      {"acme-dns",
       {{"ACMEDNS_USERNAME", "acme-user"}, {"ACMEDNS_PASSWORD", "acmedns-password-9f8e7d"},
        {"ACMEDNS_SUBDOMAIN", "sub"}},
       [](const std::string& echo) { return "{\"error\": \"" + echo + "\"}"; }, "<ACMEDNS_PASSWORD>"},
  };
  for (const auto& c : cases) {
    // The echo holds the request's header lines, those with the credentials first.
    qvtest::TlsTestServer server{[&c](const std::string& raw) {
      std::string echo;
      // Starts behind the request line and goes on line by line. The empty line after the headers
      // gives end == at and ends the loop, so the body is not echoed.
      for (size_t at = raw.find("\r\n") + 2; at < raw.size();) {
        const size_t end = raw.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        const std::string line = raw.substr(at, end - at);
        // "X-A" covers headers such as X-API-Key, X-Api-User and the X-Amz- ones; the comparison
        // is case-sensitive.
        const bool credential = line.rfind("X-A", 0) == 0 || line.rfind("Authorization", 0) == 0;
        // Credential lines go in front and others at the end. From Host, X-API-Key, Accept comes
        // "X-API-Key...; Host...; Accept...; ", so the credentials survive when a provider
        // shortens a long message.
        echo = credential ? line + "; " + echo : echo + line + "; ";
        at = end + 2;
      }
      return qvtest::http_answer(400, c.error(echo), "Content-Type: application/json\r\n");
    }};
    ASSERT_TRUE(server.ok()) << server.error();
    qvtest::TempDir dir;
    std::ofstream(dir.file("ca.pem")) << server.ca_pem();
    Secrets credentials;
    for (const auto& [name, value] : c.credentials) credentials.set(name, value);
    // All four addresses are set for every provider, which saves a column in the table.
    // make_provider takes names that the provider does not read; refusing those is the work of
    // provider_credentials.
    for (const char* url : {"POWERDNS_API_URL", "CLOUDFLARE_API_BASE", "AWS_ENDPOINT_URL", "ACMEDNS_BASE_URL"})
      credentials.set(url, server.base_url());
    qvacme::ProviderLimits limits;
    limits.ca_file = dir.file("ca.pem");
    limits.timeout_seconds = 30;
    std::string why;
    const auto provider =
        qvacme::make_provider(*qvacme::find_provider(c.provider), std::move(credentials), limits, why);
    ASSERT_TRUE(provider) << c.provider << ": " << why;
    // present returns its failure as text, which replaces the reason left from making the
    // provider. The server answers 400 to everything, so the first request already fails.
    why = provider->present("_acme-challenge.example.test", "value-1");
    EXPECT_NE(why.find(c.shown), std::string::npos) << c.provider << ": " << why;
    EXPECT_NE(why.find("HTTP 400"), std::string::npos) << c.provider << ": " << why;
    for (const auto& [name, value] : c.credentials) {
      // Identifiers such as AWS_ACCESS_KEY_ID or the user name may appear in a reason, so they are
      // left out of the search.
      if (!qvacme::secret_credential(name)) continue;
      // Searching for the first six characters also finds a value that was cut off: "pdns-k" would
      // show up even if the rest of the key was lost to the shortening.
      EXPECT_EQ(why.find(value.substr(0, 6)), std::string::npos) << c.provider << ": " << name << ": " << why;
    }
  }
}

// User and password are removed only in front of the host: an @ in the path, as in /a@b, stays.
// The port is kept, while the query and the fragment go.
TEST(DnsProviders, UrlsInMessagesLoseUserAndQuery) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://api.example/v1/zones", "https://api.example/v1/zones"},
      {"https://api.example/v1?key=secret", "https://api.example/v1"},
      {"https://user:pw@api.example:8443/x#frag", "https://api.example:8443/x"},
      {"http://127.0.0.1:8081/api/v1/servers/localhost/zones/a.test.", "http://127.0.0.1:8081/api/v1/servers/localhost/zones/a.test."},
      {"https://api.example/a@b", "https://api.example/a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(qvacme::url_for_message(c.url), c.shown) << c.url;
}

}  // namespace
