// SPDX-License-Identifier: Apache-2.0
// The storage directory's own files: the remembered settings, the file
// writer, the search for storage directories, the lock and the events log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup/checks.h"
#include "shared/proxy_env.h"
#include "shared/text.h"
#include "storage/account_store.h"
#include "storage/events_log.h"
#include "storage/files.h"
#include "storage/lock.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace {

// The proxy as curl takes it from the environment for an https:// URL.
TEST(ProxyEnvironment, ReadAsCurlReadsIt) {
  const struct {
    std::map<std::string, std::string> env;
    const char *url, *no_proxy, *source;
  } cases[] = {
      {{}, "", "", ""},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", "", "HTTPS_PROXY"},
      {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}}, "http://lower:1", "", "https_proxy"},
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}}, "http://upper:2", "", "HTTPS_PROXY"},
      {{{"ALL_PROXY", "http://all:3"}, {"all_proxy", "http://all-lower:3"}}, "http://all-lower:3", "", "all_proxy"},
      {{{"ALL_PROXY", "http://all:3"}, {"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128", "", "HTTPS_PROXY"},
      {{{"http_proxy", "http://plain-http-only:1"}}, "", "", ""},
      {{{"HTTPS_PROXY", "proxy.corp.test:3128"}}, "http://proxy.corp.test:3128", "", "HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}}, "http://p:1", "b.test",
       "HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://p:1", "*", "HTTPS_PROXY"},
  };
  for (const auto &c : cases) {
    const qvacme::ProxySetting p = qvacme::proxy_from([&](const char *name) -> const char * {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(c.url, p.url);
    EXPECT_EQ(c.no_proxy, p.no_proxy);
    EXPECT_EQ(c.source, p.source);
  }
  EXPECT_EQ("http://u:***@p:1", qvacme::shown_proxy("http://u:pw@p:1"));
  EXPECT_EQ("http://u:***@p:1", qvacme::shown_proxy("http://u:p@w@p:1"));
  EXPECT_EQ("http://u@p:1", qvacme::shown_proxy("http://u@p:1"));
  EXPECT_EQ("http://p:1", qvacme::shown_proxy("http://p:1"));
  EXPECT_EQ("", qvacme::proxy_option_problem("http://u@p:1"));
  EXPECT_NE("", qvacme::proxy_option_problem("http://u:pw@p:1"));
}

qvacme::IssueOptions full_options() {
  qvacme::IssueOptions o;
  o.directory_url = "https://127.0.0.1:14000/dir";
  o.email = "ops@a.test";
  o.domains = {"a.test", "*.a.test"};
  o.profile = "shortlived";
  o.key_type = "rsa2048";
  o.reuse_key = true;
  o.persist = true;
  o.persist_until = 4070908800;  // 2099-01-01T00:00:00Z
  o.dns_hook = "/usr/local/bin/dns-hook";
  o.deploy_hook = "systemctl reload \"nginx\" && echo '$QVACME_CERT'";
  o.hook_timeout = 30;
  o.resolvers = {"127.0.0.1:5353", "10.0.0.1"};
  o.ca_file = "/etc/qvacme/ca.pem";
  o.insecure = true;
  o.fast = false;
  o.propagation_timeout = 0;
  o.propagation_interval = 2;
  o.propagation_check = qvacme::PropagationMode::kResolvers;
  o.follow_cname = false;
  o.dns_port = 5300;
  o.eab_kid = "kid-1";
  o.eab_hmac_key_file = "/etc/qvacme/eab.key";
  o.hook_env = "/etc/qvacme/a.test.env";
  o.agree_tos = true;
  o.post_hook = "systemctl reload haproxy";
  o.account_dir = "/srv/qvacme/accounts";
  o.quiet = true;
  o.json = true;
  return o;
}

TEST(QvacmeSettings, WhatIssueWasToldComesBackForRenew) {
  qvtest::TempDir dir;
  const qvacme::IssueOptions o = full_options();
  ASSERT_EQ(qvacme::write_settings(dir.path(), o), "");
  EXPECT_EQ(qvtest::file_mode(dir.file("qvacme.json")), 0600);
  const std::string text = qvtest::read_file(dir.file("qvacme.json"));
  // One member a line, for people; the binding's key id but nothing of its key.
  EXPECT_NE(text.find("\n  \"eab_kid\": \"kid-1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("eab.key"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet"), std::string::npos) << text;

  std::string why;
  const auto back = qvacme::read_settings(dir.path(), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->directory_url, o.directory_url);
  EXPECT_EQ(back->email, o.email);
  EXPECT_EQ(back->domains, o.domains);
  EXPECT_EQ(back->profile, o.profile);
  EXPECT_EQ(back->key_type, o.key_type);
  EXPECT_TRUE(back->reuse_key);
  EXPECT_TRUE(back->persist);
  EXPECT_EQ(back->persist_until, 4070908800);
  EXPECT_NE(text.find("\n  \"persist_until\": \"2099-01-01T00:00:00Z\""), std::string::npos) << text;
  EXPECT_EQ(back->dns_hook, o.dns_hook);
  EXPECT_EQ(back->deploy_hook, o.deploy_hook);
  EXPECT_EQ(back->hook_env, o.hook_env);
  EXPECT_EQ(back->hook_timeout, 30);
  EXPECT_EQ(back->resolvers, o.resolvers);
  EXPECT_EQ(back->ca_file, o.ca_file);
  EXPECT_TRUE(back->insecure);
  EXPECT_FALSE(back->fast);
  EXPECT_TRUE(back->agree_tos);
  EXPECT_EQ(back->propagation_check, qvacme::PropagationMode::kResolvers);
  EXPECT_FALSE(back->follow_cname);
  EXPECT_EQ(back->dns_port, 5300);
  EXPECT_EQ(back->propagation_timeout, 0);
  EXPECT_EQ(back->propagation_interval, 2);
  EXPECT_EQ(back->storage_dir.value_or(""), dir.path());
  EXPECT_EQ(back->post_hook, o.post_hook);
  EXPECT_EQ(back->account_dir, o.account_dir);
  // No account.key of its own: the shared one of the remembered store.
  EXPECT_EQ(back->account_key.value_or(""), "/srv/qvacme/accounts/127.0.0.1_14000/ops@a.test/account.key");
  EXPECT_FALSE(back->eab_kid || back->eab_hmac_key_file || back->quiet || back->json);

  // Relative paths are kept absolute; a hook found through PATH stays a name.
  qvacme::IssueOptions rel;
  rel.directory_url = "https://ca/dir";
  rel.domains = {"a.test"};
  rel.dns_hook = "./hooks/dns";
  rel.ca_file = "ca.pem";
  rel.hook_env = "hook.env";
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(qvacme::write_settings(dir.path(), rel), "");
  auto abs = qvacme::read_settings(dir.path(), why);
  ASSERT_TRUE(abs) << why;
  EXPECT_EQ(abs->dns_hook, std::string(cwd) + "/hooks/dns");
  EXPECT_EQ(abs->ca_file.value_or(""), std::string(cwd) + "/ca.pem");
  EXPECT_EQ(abs->hook_env.value_or(""), std::string(cwd) + "/hook.env");
  rel.dns_hook = "my-dns-hook";
  ASSERT_EQ(qvacme::write_settings(dir.path(), rel), "");
  abs = qvacme::read_settings(dir.path(), why);
  ASSERT_TRUE(abs) << why;
  EXPECT_EQ(abs->dns_hook, "my-dns-hook");

  // A provider instead of the hook: its name and the credentials file's
  // absolute path come back, and no dns_hook is written for it.
  rel.dns_hook.clear();
  rel.dns_provider = "rfc2136";
  rel.dns_credentials = "creds/dns.env";
  ASSERT_EQ(qvacme::write_settings(dir.path(), rel), "");
  EXPECT_EQ(qvtest::read_file(dir.file("qvacme.json")).find("dns_hook"), std::string::npos);
  abs = qvacme::read_settings(dir.path(), why);
  ASSERT_TRUE(abs) << why;
  EXPECT_EQ(abs->dns_provider.value_or(""), "rfc2136");
  EXPECT_EQ(abs->dns_credentials.value_or(""), std::string(cwd) + "/creds/dns.env");
  EXPECT_EQ(abs->dns_hook, "");

  // Providers per zone, each file by its absolute path, in their order.
  rel.dns_zones = {{"example.net", "powerdns", std::string("pdns.env")}, {"a.example.org", "exec", std::nullopt}};
  ASSERT_EQ(qvacme::write_settings(dir.path(), rel), "");
  abs = qvacme::read_settings(dir.path(), why);
  ASSERT_TRUE(abs) << why;
  ASSERT_EQ(abs->dns_zones.size(), 2u);
  EXPECT_EQ(abs->dns_zones[0].zone, "example.net");
  EXPECT_EQ(abs->dns_zones[0].provider, "powerdns");
  EXPECT_EQ(abs->dns_zones[0].credentials.value_or(""), std::string(cwd) + "/pdns.env");
  EXPECT_EQ(abs->dns_zones[1].zone, "a.example.org");
  EXPECT_FALSE(abs->dns_zones[1].credentials);
}

TEST(QvacmeSettings, RefusesSettingsIssueWouldRefuse) {
  qvtest::TempDir dir;
  const std::string path = dir.file("qvacme.json");
  std::string why;
  EXPECT_FALSE(qvacme::read_settings(dir.path(), why));
  EXPECT_EQ(why, path + ": No such file or directory");
  const std::string ok_head = "{\"format\":1,\"directory_url\":\"https://ca/dir\",\"dns_hook\":\"/h\",";
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", "not a JSON object"},
      {"[]", "not a JSON object"},
      {"{\"format\":1", "not a JSON object"},
      {"{\"directory_url\":\"u\"}", "not a settings file of this qvacme (\"format\" missing)"},
      {"{\"format\":2}", "not a settings file of this qvacme (\"format\" 2)"},
      {ok_head + "\"names\":[]}", "at least one -d NAME is required"},
      {ok_head + "\"names\":\"a.test\"}", "\"names\" is not a list"},
      {ok_head + "\"names\":[\"a.test\",7]}", "\"names\" holds something other than strings"},
      {ok_head + "\"names\":[\"a_b.test\"]}", "-d \"a_b.test\": character '_' not allowed"},
      {ok_head + "\"names\":[\"a.test\",\"A.test\"]}", "-d \"A.test\" is given twice"},
      {ok_head + "\"names\":[\"a.test\"],\"resolvers\":[\"localhost\"]}", "--resolver wants IPv4[:PORT]"},
      {ok_head + "\"names\":[\"a.test\"],\"hook_timeout\":\"5\"}", "\"hook_timeout\" is not a number"},
      {ok_head + "\"names\":[\"a.test\"],\"hook_timeout\":0}", "--hook-timeout wants"},
      {ok_head + "\"names\":[\"a.test\"],\"insecure\":\"yes\"}", "\"insecure\" is not a truth value"},
      {ok_head + "\"names\":[\"a.test\"],\"follow_cname\":0}", "\"follow_cname\" is not a truth value"},
      {ok_head + "\"names\":[\"a.test\"],\"propagation_check\":\"dig\"}", "--propagation-check wants"},
      {ok_head + "\"names\":[\"a.test\"],\"ca_file\":\"a\\\"b\"}", "--ca-file: quotes"},
      {ok_head + "\"names\":[\"a.test\"],\"account_dir\":7}", "\"account_dir\" is not a string"},
      {ok_head + "\"names\":[\"a.test\"],\"account_dir\":\"a\\\\b\"}", "--account-dir: quotes"},
      {ok_head + "\"names\":[\"a.test\"],\"post_hook\":\"\"}", "--post-hook wants a value"},
      {"{\"format\":1,\"dns_hook\":\"/h\",\"names\":[\"a.test\"]}", "--server or --directory is required"},
      {ok_head + "\"names\":[\"a.test\"],\"unknown\":[{}]}", "unknown member \"unknown\""},
      {ok_head + "\"names\":[\"a.test\"],\"dns_provider\":\"rfc2136\"}", "--dns-hook and --dns rfc2136 do not go together"},
      {"{\"format\":1,\"directory_url\":\"u\",\"names\":[\"a.test\"],\"dns_credentials\":\"/c\"}",
       "--dns-hook, --dns or --dns-zone is required"},
      {"{\"format\":1,\"directory_url\":\"u\",\"names\":[\"a.test\"],\"dns_provider\":7}",
       "\"dns_provider\" is not a string"},
      {ok_head + "\"names\":[\"a.test\"],\"ca-file\":\"/c\",\"Email\":\"e\"}",
       "unknown members \"ca-file\", \"Email\""},
  };
  for (const auto& c : cases) {
    qvtest::write_file(path, c.text);
    EXPECT_FALSE(qvacme::read_settings(dir.path(), why)) << c.text;
    EXPECT_EQ(why.rfind(path + ": " + c.why, 0), 0u) << why;
  }
}

// What check and renew trust: ours, not writable by anyone else, and never
// reached through a final symbolic link.
TEST(QvacmeChecks, TrustsOnlyFilesThatNoOneElseCanChange) {
  qvtest::TempDir dir;
  const std::string file = dir.file("f"), sub = dir.file("sub"), link = dir.file("link");
  qvtest::write_file(file, "x");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const passwd* pw = getpwuid(geteuid());
  const std::string uid = "uid " + std::to_string(geteuid());
  const std::string me = pw ? std::string(pw->pw_name) + " (" + uid + ")" : uid;
  const std::string wanted = " and no write access for group or others";
  const struct {
    std::string path;
    mode_t mode;  // 0: left as it is
    bool directory;
    std::string why;  // "" when trusted
  } cases[] = {
      {file, 0600, false, ""},
      {file, 0644, false, ""},
      {file, 0620, false, file + ": not trusted: owner " + me + ", mode 0620; wanted owner " + me + wanted},
      {file, 0602, false, file + ": not trusted: owner " + me + ", mode 0602; wanted owner " + me + wanted},
      {link, 0, false, link + ": not trusted: a symbolic link"},
      {sub, 0700, true, ""},
      {sub, 0770, true, sub + ": not trusted: owner " + me + ", mode 0770; wanted owner " + me + wanted},
      {sub, 0700, false, sub + ": not a regular file"},
      {file, 0600, true, file + ": not a directory"},
      {dir.file("none"), 0, false, dir.file("none") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    if (c.mode) {
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    }
    EXPECT_EQ(qvacme::trust_problem(c.path, c.directory), c.why) << c.path;
  }
}

TEST(QvacmeFiles, ReplaceFileIsWholeOrNothing) {
  qvtest::TempDir dir;
  const std::string path = dir.file("f.json");
  qvtest::write_file(path, "old");
  chmod(path.c_str(), 0644);
  EXPECT_EQ(qvacme::replace_file(path, "new text"), "");
  EXPECT_EQ(qvtest::read_file(path), "new text");
  EXPECT_EQ(qvtest::file_mode(path), 0600);
  // A file for readers under other users gets its mode whatever the umask.
  const mode_t umask_before = umask(077);
  EXPECT_EQ(qvacme::replace_file(path, "for all", 0644), "");
  umask(umask_before);
  EXPECT_EQ(qvtest::read_file(path), "for all");
  EXPECT_EQ(qvtest::file_mode(path), 0644);
  EXPECT_EQ(qvacme::replace_file(dir.file("missing/f.json"), "x").rfind(dir.file("missing/f.json.tmp-"), 0), 0u);
  // Nothing left beside it.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"f.json"});
  std::string why;
  EXPECT_FALSE(qvacme::read_whole(dir.path(), why));
  EXPECT_EQ(why, dir.path() + ": not a regular file");
  qvtest::write_file(path, std::string(100, 'x'));
  EXPECT_FALSE(qvacme::read_whole(path, why, 99));
  EXPECT_EQ(why, path + ": larger than 99 bytes");
  EXPECT_EQ(qvacme::read_whole(path, why, 100).value_or(""), std::string(100, 'x'));
}

// Files of another user need one: the tests run as root, and nobody's files
// are foreign to it.
constexpr uid_t kNobody = 65534;

// The owner and mode in a refusal, as the trust check words them.
std::string owner_and_mode(const std::string& mode) {
  return "owner nobody (uid 65534), mode " + mode + "; wanted owner root (uid 0)";
}

TEST(QvacmeFiles, ReadTrustedTakesOnlyOurOwnFilesThatOthersCannotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  qvtest::TempDir dir, elsewhere;
  const std::string path = dir.file("f.json");
  const std::string not_ours = path + ": not trusted: owner nobody (uid 65534), mode ";
  const std::string writable = path + ": not trusted: owner root (uid 0), mode ";
  const std::string wanted = "; wanted owner root (uid 0) and no write access for group or others";
  qvtest::write_file(elsewhere.file("real.json"), "{}");
  const struct {
    const char* what;
    std::function<void()> make;
    std::string why;  // "" when it is read
  } cases[] = {
      {"ours, 0600", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0600); }, ""},
      {"ours, 0644", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0644); }, ""},
      {"ours, read-only 0400", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0400); }, ""},
      {"group may write", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0664); },
       writable + "0664" + wanted},
      {"others may write", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0602); },
       writable + "0602" + wanted},
      {"nobody's", [&] { qvtest::write_file(path, "{}"); chmod(path.c_str(), 0600); (void)!chown(path.c_str(), kNobody, kNobody); },
       not_ours + "0600" + wanted},
      {"a link to our own file elsewhere", [&] { (void)!symlink(elsewhere.file("real.json").c_str(), path.c_str()); },
       path + ": not trusted: a symbolic link"},
      {"a dangling link", [&] { (void)!symlink(elsewhere.file("none").c_str(), path.c_str()); },
       path + ": not trusted: a symbolic link"},
      {"a FIFO (never waited on)", [&] { mkfifo(path.c_str(), 0600); }, path + ": not a regular file"},
      {"nobody's FIFO", [&] { mkfifo(path.c_str(), 0600); (void)!chown(path.c_str(), kNobody, kNobody); },
       path + ": not a regular file"},
      {"a directory", [&] { mkdir(path.c_str(), 0700); }, path + ": not a regular file"},
      {"missing", [] {}, path + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    rmdir(path.c_str());
    unlink(path.c_str());
    c.make();
    std::string why;
    const auto text = qvacme::read_trusted(path, why);
    if (c.why.empty()) {
      EXPECT_EQ(text.value_or("(refused)"), "{}") << c.what << ": " << why;
    } else {
      EXPECT_FALSE(text) << c.what;
      EXPECT_EQ(why, c.why) << c.what;
    }
  }
  qvtest::write_file(path, std::string(100, 'x'));
  std::string why;
  EXPECT_FALSE(qvacme::read_trusted(path, why, 99));
  EXPECT_EQ(why, path + ": larger than 99 bytes");
}

// What a program, a file of roots or a store is judged on: the walk from /
// through every directory and every link to what is actually used.
TEST(QvacmeFiles, PathWalkTrustsOnlyWhatRootOrWeCanChangeAllTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to another user";
  const std::string wanted = "; wanted owner root (uid 0) and no write access for group or others";
  using Use = qvacme::PathUse;
  // Each case builds in a directory of its own (0700, ours): b is the
  // directory, p the path judged, r the path that is to run when trusted.
  const auto program = [](const std::string& path, mode_t mode = 0755) {
    qvtest::write_file(path, "#!/bin/sh\n");
    chmod(path.c_str(), mode);
  };
  const auto nobodys = [](const std::string& path) { (void)!lchown(path.c_str(), kNobody, kNobody); };
  const struct {
    const char* what;
    Use use;
    std::function<void(const std::string& b)> make;
    std::string path;      // below b
    std::string why;       // after "<b>/<path>: ", "" when trusted
    std::string resolved;  // below b, when trusted
  } cases[] = {
      {"our program", Use::kProgram, [&](const std::string& b) { program(b + "/hook"); }, "hook", "", "hook"},
      {"root's program in a subdirectory given with . and ..", Use::kProgram,
       [&](const std::string& b) { mkdir((b + "/bin").c_str(), 0755); program(b + "/bin/hook"); },
       "./bin/../bin/hook", "", "bin/hook"},
      {"writable by others", Use::kProgram, [&](const std::string& b) { program(b + "/hook", 0777); }, "hook",
       "not trusted: owner root (uid 0), mode 0777" + wanted, ""},
      {"writable by the group", Use::kProgram, [&](const std::string& b) { program(b + "/hook", 0775); }, "hook",
       "not trusted: owner root (uid 0), mode 0775" + wanted, ""},
      {"owned by another user", Use::kProgram,
       [&](const std::string& b) { program(b + "/hook"); nobodys(b + "/hook"); }, "hook",
       "not trusted: owner nobody (uid 65534), mode 0755" + wanted, ""},
      {"ours, in a directory another user owns", Use::kProgram,
       [&](const std::string& b) { mkdir((b + "/d").c_str(), 0755); program(b + "/d/hook"); nobodys(b + "/d"); },
       "d/hook", "not trusted: @/d: owner nobody (uid 65534), mode 0755" + wanted, ""},
      {"ours, in a group-writable directory", Use::kProgram,
       [&](const std::string& b) { mkdir((b + "/d").c_str(), 0775); chmod((b + "/d").c_str(), 0775); program(b + "/d/hook"); },
       "d/hook", "not trusted: @/d: owner root (uid 0), mode 0775" + wanted, ""},
      {"a link to another user's file", Use::kProgram,
       [&](const std::string& b) { program(b + "/theirs"); nobodys(b + "/theirs"); (void)!symlink("theirs", (b + "/hook").c_str()); },
       "hook", "not trusted: @/theirs: owner nobody (uid 65534), mode 0755" + wanted, ""},
      {"a link that another user owns", Use::kProgram,
       [&](const std::string& b) { program(b + "/real"); (void)!symlink("real", (b + "/hook").c_str()); nobodys(b + "/hook"); },
       "hook", "not trusted: owner nobody (uid 65534), mode 0777" + wanted, ""},
      {"a chain of links, absolute and relative, to ours", Use::kProgram,
       [&](const std::string& b) {
         mkdir((b + "/bin").c_str(), 0755);
         program(b + "/bin/real");
         (void)!symlink((b + "/bin/second").c_str(), (b + "/hook").c_str());
         (void)!symlink("../bin/./real", (b + "/bin/second").c_str());
       },
       "hook", "", "bin/real"},
      {"a chain whose last link leads through another user's directory", Use::kProgram,
       [&](const std::string& b) {
         mkdir((b + "/theirs").c_str(), 0755);
         program(b + "/theirs/real");
         nobodys(b + "/theirs");
         (void)!symlink("second", (b + "/hook").c_str());
         (void)!symlink("theirs/real", (b + "/second").c_str());
       },
       "hook", "not trusted: @/theirs: owner nobody (uid 65534), mode 0755" + wanted, ""},
      {"a file in a sticky directory others can write", Use::kProgram,
       [&](const std::string& b) { mkdir((b + "/tmp").c_str(), 0777); chmod((b + "/tmp").c_str(), 01777); program(b + "/tmp/hook"); },
       "tmp/hook", "not trusted: in @/tmp, which others can write; wanted in a directory only its owner can write", ""},
      {"a link in a sticky directory", Use::kProgram,
       [&](const std::string& b) {
         mkdir((b + "/tmp").c_str(), 0777);
         chmod((b + "/tmp").c_str(), 01777);
         program(b + "/real");
         (void)!symlink("../real", (b + "/tmp/hook").c_str());
       },
       "tmp/hook", "not trusted: in @/tmp, which others can write; wanted in a directory only its owner can write", ""},
      {"our directory in a sticky directory", Use::kProgram,
       [&](const std::string& b) {
         mkdir((b + "/tmp").c_str(), 0777);
         chmod((b + "/tmp").c_str(), 01777);
         mkdir((b + "/tmp/ours").c_str(), 0700);
         program(b + "/tmp/ours/hook");
       },
       "tmp/ours/hook", "", "tmp/ours/hook"},
      {"a directory others can write, without the sticky bit", Use::kProgram,
       [&](const std::string& b) {
         mkdir((b + "/tmp").c_str(), 0777);
         chmod((b + "/tmp").c_str(), 0777);
         mkdir((b + "/tmp/ours").c_str(), 0700);
         program(b + "/tmp/ours/hook");
       },
       "tmp/ours/hook", "not trusted: @/tmp: owner root (uid 0), mode 0777" + wanted, ""},
      {"not executable", Use::kProgram, [&](const std::string& b) { program(b + "/hook", 0644); }, "hook",
       "not executable (mode 0644)", ""},
      {"a directory where a program should be", Use::kProgram, [&](const std::string& b) { mkdir((b + "/hook").c_str(), 0755); },
       "hook", "not a regular file", ""},
      {"missing", Use::kProgram, [](const std::string&) {}, "hook", "No such file or directory", ""},
      {"a loop of links", Use::kProgram, [&](const std::string& b) { (void)!symlink("hook", (b + "/hook").c_str()); }, "hook",
       "Too many levels of symbolic links", ""},
      {"a file of roots, ours, 0644", Use::kFile, [&](const std::string& b) { program(b + "/ca.pem", 0644); }, "ca.pem", "", "ca.pem"},
      {"a file of roots another user owns", Use::kFile,
       [&](const std::string& b) { program(b + "/ca.pem", 0644); nobodys(b + "/ca.pem"); }, "ca.pem",
       "not trusted: owner nobody (uid 65534), mode 0644" + wanted, ""},
      {"a store behind a link another user planted", Use::kDirectory,
       [&](const std::string& b) {
         mkdir((b + "/root").c_str(), 0755);
         mkdir((b + "/elsewhere").c_str(), 0700);
         (void)!symlink("../elsewhere", (b + "/root/accounts").c_str());
         nobodys(b + "/root/accounts");
       },
       "root/accounts", "not trusted: owner nobody (uid 65534), mode 0777" + wanted, ""},
      {"a store reached through our own link", Use::kDirectory,
       [&](const std::string& b) { mkdir((b + "/elsewhere").c_str(), 0700); (void)!symlink("elsewhere", (b + "/accounts").c_str()); },
       "accounts", "", "elsewhere"},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    chmod(dir.path().c_str(), 0700);
    c.make(dir.path());
    const std::string path = dir.path() + "/" + c.path;
    std::string resolved;
    int missing = 0;
    const std::string why = qvacme::untrusted_path(path, c.use, &resolved, &missing);
    std::string want = c.why.empty() ? "" : path + ": " + c.why;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir.path());
    EXPECT_EQ(why, want) << c.what;
    if (c.why.empty()) {
      EXPECT_EQ(resolved, dir.path() + "/" + c.resolved) << c.what;
    }
    EXPECT_EQ(missing != 0, c.what == std::string("missing") || c.what == std::string("a loop of links")) << c.what;
  }
}

// A file of secrets is read only when no one but its owner may read it
// either; the refusal names the file and its mode, never its text.
TEST(QvacmeFiles, ReadSecretFileTakesOnlyFilesNoOneElseCanRead) {
  const passwd* pw = getpwuid(geteuid());
  const std::string uid = "uid " + std::to_string(geteuid());
  const std::string me = pw ? std::string(pw->pw_name) + " (" + uid + ")" : uid;
  qvtest::TempDir dir;
  const std::string path = dir.file("hook.env");
  const struct {
    mode_t mode;
    std::string why;  // "" when it is read
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, path + ": not trusted: owner " + me + ", mode 0640; wanted owner " + me + " and no access for group or others"},
      {0604, path + ": not trusted: owner " + me + ", mode 0604; wanted owner " + me + " and no access for group or others"},
      {0610, path + ": not trusted: owner " + me + ", mode 0610; wanted owner " + me + " and no access for group or others"},
  };
  for (const auto& c : cases) {
    unlink(path.c_str());
    qvtest::write_file(path, "SECRET=s3cr3t\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string why;
    const auto text = qvacme::read_secret_file(path, why);
    if (c.why.empty()) {
      EXPECT_EQ(text.value_or("(refused)"), "SECRET=s3cr3t\n") << c.mode << ": " << why;
    } else {
      EXPECT_FALSE(text) << c.mode;
      EXPECT_EQ(why, c.why);
    }
  }
  // What read_trusted refuses stays refused.
  ASSERT_EQ(chmod(path.c_str(), 0620), 0);
  std::string why;
  EXPECT_FALSE(qvacme::read_secret_file(path, why));
  EXPECT_NE(why.find(": not trusted: "), std::string::npos) << why;
  unlink(path.c_str());
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_FALSE(qvacme::read_secret_file(path, why));
  EXPECT_EQ(why, path + ": not trusted: a symbolic link");
}

TEST(QvacmeFiles, AStorageDirectoryIsOursAndClosedToOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
  qvtest::TempDir root;
  const std::string dir = root.file("d");
  const std::string refused = dir + ": not trusted: owner ";
  const std::string wanted = "; wanted owner root (uid 0) and no write access for group or others";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"ours, 0700", [&] { mkdir(dir.c_str(), 0700); }, ""},
      {"ours, 0755", [&] { mkdir(dir.c_str(), 0700); chmod(dir.c_str(), 0755); }, ""},
      {"a link to one of ours", [&] { mkdir(root.file("real").c_str(), 0700); (void)!symlink(root.file("real").c_str(), dir.c_str()); }, ""},
      {"group may write", [&] { mkdir(dir.c_str(), 0700); chmod(dir.c_str(), 02770); },
       refused + "root (uid 0), mode 2770" + wanted},
      {"shared like /tmp", [&] { mkdir(dir.c_str(), 0700); chmod(dir.c_str(), 01777); },
       refused + "root (uid 0), mode 1777" + wanted},
      {"handed to nobody", [&] { mkdir(dir.c_str(), 0700); (void)!chown(dir.c_str(), kNobody, kNobody); },
       refused + "nobody (uid 65534), mode 0700" + wanted},
      {"a file", [&] { qvtest::write_file(dir, ""); }, dir + ": not a directory"},
      {"missing", [] {}, dir + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    unlink(dir.c_str());
    rmdir(dir.c_str());
    c.make();
    EXPECT_EQ(qvacme::untrusted_directory(dir), c.why) << c.what;
  }
}

TEST(QvacmeSettings, SettingsOthersCouldHaveWrittenAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  qvtest::TempDir dir, elsewhere;
  const std::string path = dir.file("qvacme.json");
  qvacme::IssueOptions o = full_options();
  ASSERT_EQ(qvacme::write_settings(elsewhere.path(), o), "");
  // A link out of the tree, to a file that would pass on its own.
  ASSERT_EQ(symlink(elsewhere.file("qvacme.json").c_str(), path.c_str()), 0);
  std::string why;
  EXPECT_FALSE(qvacme::read_settings(dir.path(), why));
  EXPECT_EQ(why, path + ": not trusted: a symbolic link");
  unlink(path.c_str());
  ASSERT_EQ(qvacme::write_settings(dir.path(), o), "");
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_FALSE(qvacme::read_settings(dir.path(), why));
  EXPECT_EQ(why, path + ": not trusted: " + owner_and_mode("0600") + " and no write access for group or others");
}

TEST(QvacmeSettings, FindsEveryStorageDirectoryBelowARoot) {
  qvtest::TempDir root;
  for (const char* d : {"a", "b", "b/c", "b/c/d", "e", "e/f"}) mkdir(root.file(d).c_str(), 0700);
  for (const char* f : {"a/qvacme.json", "b/c/qvacme.json", "b/c/d/qvacme.json", "e/f/other.json"})
    qvtest::write_file(root.file(f), "{}");
  // A link is not followed, so a tree that links to itself ends.
  ASSERT_EQ(symlink(root.path().c_str(), root.file("e/loop").c_str()), 0);
  ASSERT_EQ(symlink(root.file("a").c_str(), root.file("linked-a").c_str()), 0);
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::string> too_deep;
  EXPECT_EQ(qvacme::find_storage_dirs(root.path() + "/", unreadable, too_deep),
            (std::vector<std::string>{root.file("a"), root.file("b/c"), root.file("b/c/d")}));
  EXPECT_TRUE(unreadable.empty());
  EXPECT_TRUE(too_deep.empty());
  EXPECT_EQ(qvacme::find_storage_dirs(root.file("a"), unreadable, too_deep), std::vector<std::string>{root.file("a")});
  EXPECT_TRUE(qvacme::find_storage_dirs(root.file("missing"), unreadable, too_deep).empty());
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].first, root.file("missing"));
  EXPECT_EQ(unreadable[0].second, "No such file or directory");
}

TEST(QvacmeSettings, DirectoriesBelowTheDeepestLevelSearchedAreNamed) {
  qvtest::TempDir root;
  // Settings at the last level searched and one below it, beside a
  // subdirectory there that holds nothing.
  std::string at = root.path(), last;
  for (int level = 1; level <= qvacme::kMaxSearchDepth + 1; ++level) {
    at += "/" + std::to_string(level);
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
    if (level == qvacme::kMaxSearchDepth) last = at;
    if (level >= qvacme::kMaxSearchDepth) qvtest::write_file(at + "/qvacme.json", "{}");
  }
  ASSERT_EQ(mkdir((last + "/empty").c_str(), 0700), 0);
  std::vector<std::pair<std::string, std::string>> unreadable;
  std::vector<std::string> too_deep;
  EXPECT_EQ(qvacme::find_storage_dirs(root.path(), unreadable, too_deep), std::vector<std::string>{last});
  EXPECT_TRUE(unreadable.empty());
  const std::string deeper = last + "/" + std::to_string(qvacme::kMaxSearchDepth + 1);
  EXPECT_EQ(too_deep, (std::vector<std::string>{deeper, last + "/empty"}));
  EXPECT_EQ(qvacme::too_deep_text(deeper, root.path()),
            deeper + ": not searched, more than 32 levels below " + root.path());
  // From one level down the same tree is searched to its end.
  too_deep.clear();
  EXPECT_EQ(qvacme::find_storage_dirs(root.file("1"), unreadable, too_deep), (std::vector<std::string>{last, deeper}));
  EXPECT_TRUE(too_deep.empty());
}

// Record locks belong to processes, so the second run is a child.
int child_tries(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    qvacme::StorageLock lock;
    const auto r = lock.acquire(dir);
    _exit(r == qvacme::StorageLock::Result::kHeld ? 0 : r == qvacme::StorageLock::Result::kBusy ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QvacmeLock, OneRunPerStorageDirectory) {
  qvtest::TempDir dir;
  {
    qvacme::StorageLock lock;
    ASSERT_EQ(lock.acquire(dir.path()), qvacme::StorageLock::Result::kHeld) << lock.why();
    EXPECT_EQ(qvtest::file_mode(dir.file("qvacme.lock")), 0600);
    EXPECT_EQ(child_tries(dir.path()), 1);

    // The holder as another process sees it.
    const pid_t pid = fork();
    if (pid == 0) {
      qvacme::StorageLock other;
      const bool told = other.acquire(dir.path()) == qvacme::StorageLock::Result::kBusy &&
                        other.holder() == getppid() &&
                        other.busy_text() == "another qvacme run holds " + dir.file("qvacme.lock") + " (pid " +
                                                 std::to_string(getppid()) + ")";
      _exit(told ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(child_tries(dir.path()), 0) << "released with its holder";

  qvacme::StorageLock missing;
  EXPECT_EQ(missing.acquire(dir.file("missing")), qvacme::StorageLock::Result::kUnavailable);
  EXPECT_EQ(missing.why(), dir.file("missing/qvacme.lock") + ": No such file or directory");

  // A link in place of the lock file, dangling or not, is no lock: two runs
  // would each lock a file of their own making, or none.
  qvtest::TempDir linked;
  for (const std::string& target : {linked.file("none"), dir.file("qvacme.lock")}) {
    unlink(linked.file("qvacme.lock").c_str());
    ASSERT_EQ(symlink(target.c_str(), linked.file("qvacme.lock").c_str()), 0);
    qvacme::StorageLock lock;
    EXPECT_EQ(lock.acquire(linked.path()), qvacme::StorageLock::Result::kUnavailable) << target;
    EXPECT_EQ(lock.why(), linked.file("qvacme.lock") + ": a symbolic link, not a lock file");
  }
  EXPECT_EQ(access(linked.file("none").c_str(), F_OK), -1) << "the link's target was created";
}

// The account store's paths: one component each for the authority and the
// contact, none of which can climb out of the store or meet another's.
TEST(QvacmeAccountStore, OneSafeDirectoryPerAuthorityAndContact) {
  const struct {
    const char* url;
    const char* component;
  } authorities[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org"},
      {"https://ACME.Example/dir", "acme.example"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1_14000"},
      {"https://user@ca.test:8443/acme/directory?x=1", "ca.test_8443"},
      {"https://[::1]:14000/dir", "%5B%3A%3A1%5D_14000"},
      {"https://ca.test", "ca.test"},
      {"https://../x", "%2E."},
      // A "_" of the host is escaped, so the first "_" always comes before
      // the port: these are three different authorities.
      {"https://a_1/dir", "a%5F1"},
      {"https://a:1/dir", "a_1"},
      {"https://a_1:2/dir", "a%5F1_2"},
      {"https://a:1_2/dir", "a_1_2"},
      {"https:///dir", "%00"},
  };
  for (const auto& a : authorities) EXPECT_EQ(qvacme::authority_component(a.url), a.component) << a.url;

  const std::string long_local(130, 'x');
  const struct {
    std::optional<std::string> email;
    std::string component;
  } contacts[] = {
      {std::nullopt, "default"},
      {"ops@a.test", "ops@a.test"},
      {"Ops+Certs@A.test", "Ops+Certs@A.test"},
      {"a/b@c.test", "a%2Fb@c.test"},
      {"..", "%2E."},
      {".hidden@a.test", "%2Ehidden@a.test"},
      {"%41@a.test", "%2541@a.test"},
      {"caf\xc3\xa9@a.test", "caf%C3%A9@a.test"},
      {"default", "%64efault"},
      {"", "%00"},
      {std::string(1, '\0'), "sha256-"},  // not the empty address's %00
      {"sha256-" + std::string(64, 'a'), "%73ha256-"},  // not a digest of another
      {long_local + "@a.test", "sha256-"},
  };
  for (const auto& c : contacts) {
    const std::string got = qvacme::contact_component(c.email);
    EXPECT_EQ(got.rfind(c.component, 0), 0u) << got;
    EXPECT_EQ(got.find('/'), std::string::npos) << got;
    EXPECT_LE(got.size(), 128u) << got;
  }
  EXPECT_NE(qvacme::contact_component(std::string("")), qvacme::contact_component(std::string(1, '\0')));
  EXPECT_EQ(qvacme::contact_component(long_local + "@a.test").size(), 7u + 64u);
  EXPECT_NE(qvacme::contact_component(long_local + "@a.test"), qvacme::contact_component(long_local + "@b.test"));

  EXPECT_EQ(qvacme::default_account_dir("/var/lib/qvacme/example.org"), "/var/lib/qvacme/accounts");
  EXPECT_EQ(qvacme::default_account_dir("/var/lib/qvacme/example.org/"), "/var/lib/qvacme/accounts");
  EXPECT_EQ(qvacme::default_account_dir("/srv"), "/accounts");
  EXPECT_EQ(qvacme::shared_account_key("/s", "https://127.0.0.1:14000/dir", std::string("ops@a.test")),
            "/s/127.0.0.1_14000/ops@a.test/account.key");
}

TEST(QvacmeAccountStore, ADirectoryWithItsOwnKeyKeepsItAndTheStoreMustBeOurs) {
  qvtest::TempDir root;
  const std::string dir = root.file("example.org");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string url = "https://127.0.0.1:14000/dir";
  const std::string shared = root.file("accounts/127.0.0.1_14000/default/account.key");
  EXPECT_EQ(qvacme::account_key_for(dir, std::nullopt, url, std::nullopt), shared);
  EXPECT_EQ(qvacme::account_key_for(dir, std::string("/srv/a"), url, std::string("o@a.test")),
            "/srv/a/127.0.0.1_14000/o@a.test/account.key");
  qvtest::write_file(dir + "/account.key", "key");
  EXPECT_EQ(qvacme::account_key_for(dir, std::string("/srv/a"), url, std::nullopt), "");

  // Nothing there yet is nothing to distrust; what is there must be ours.
  const std::string store = root.file("accounts");
  EXPECT_EQ(qvacme::account_store_problem(store, shared), "");
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((store + "/127.0.0.1_14000").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((store + "/127.0.0.1_14000/default").c_str(), 0700), 0);
  qvtest::write_file(shared, "key");
  ASSERT_EQ(chmod(shared.c_str(), 0600), 0);
  EXPECT_EQ(qvacme::account_store_problem(store, shared), "");
  const struct {
    std::string path;
    mode_t mode;
  } plants[] = {
      {store, 0777},
      {store + "/127.0.0.1_14000", 0770},
      {store + "/127.0.0.1_14000/default", 0702},
      {shared, 0620},
  };
  for (const auto& p : plants) {
    const int before = qvtest::file_mode(p.path);
    ASSERT_EQ(chmod(p.path.c_str(), p.mode), 0);
    const std::string why = qvacme::account_store_problem(store, shared);
    EXPECT_EQ(why.rfind(p.path + ": not trusted: ", 0), 0u) << why;
    ASSERT_EQ(chmod(p.path.c_str(), static_cast<mode_t>(before)), 0);
  }
  ASSERT_EQ(unlink(shared.c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", shared.c_str()), 0);
  EXPECT_EQ(qvacme::account_store_problem(store, shared), shared + ": not trusted: a symbolic link");
}

qvacme::CertificateEvent sample_event(const std::string& outcome, const std::string& reason = "forced with --force") {
  qvacme::CertificateEvent e;
  e.time = 1801213925;  // 2027-01-29T09:12:05Z
  e.outcome = outcome;
  e.reason = reason;
  e.old_serial = "0A1B";
  e.new_serial = "FF00";
  e.not_after = 1808989925;  // 2027-04-29T09:12:05Z
  e.deploy = "ok";
  return e;
}

std::vector<std::string> outcomes(const std::vector<qvacme::CertificateEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.outcome);
  return out;
}

std::vector<std::string> read_events(const std::string& dir, std::string& why) {
  return outcomes(qvacme::last_events(dir, qvacme::kEventsShown, why));
}

TEST(QvacmeEventsLog, ALineIsOneJsonObjectThatReadsBackWhole) {
  qvacme::CertificateEvent failed = sample_event("failed", "dns hook `h`: exited with status 3");
  failed.new_serial.reset();
  failed.problem_type = "urn:ietf:params:acme:error:unauthorized";
  failed.deploy = "none";
  qvacme::CertificateEvent first = sample_event("issued", "ordered with qvacme issue");
  first.old_serial.reset();
  first.not_after = 0;
  EXPECT_EQ(qvacme::event_line(sample_event("renewed")),
            "{\"time\":\"2027-01-29T09:12:05Z\",\"outcome\":\"renewed\",\"reason\":\"forced with --force\","
            "\"old_serial\":\"0A1B\",\"new_serial\":\"FF00\",\"not_after\":\"2027-04-29T09:12:05Z\","
            "\"problem_type\":null,\"deploy\":\"ok\"}\n");
  EXPECT_EQ(qvacme::event_line(first),
            "{\"time\":\"2027-01-29T09:12:05Z\",\"outcome\":\"issued\",\"reason\":\"ordered with qvacme issue\","
            "\"old_serial\":null,\"new_serial\":\"FF00\",\"not_after\":null,\"problem_type\":null,"
            "\"deploy\":\"ok\"}\n");

  // The authority's words may hold anything: still one line, valid UTF-8,
  // and a long reason is cut on a character.
  std::string long_reason;
  while (long_reason.size() < 3 * qvacme::kMaxEventReason) long_reason += "\xc3\xa9t\xc3\xa9 ";
  // The longest start that is still UTF-8 and within the bound with "...".
  std::string long_kept = long_reason.substr(0, qvacme::kMaxEventReason - 3);
  while (!qvacme::valid_utf8(long_kept)) long_kept.pop_back();
  ASSERT_GT(long_kept.size(), qvacme::kMaxEventReason - 6);
  const struct {
    qvacme::CertificateEvent event;
    std::string reason_read;
  } cases[] = {
      {sample_event("renewed"), "forced with --force"},
      {failed, failed.reason},
      {first, first.reason},
      {sample_event("not due", "line\nbreak \x1b[31m \xff \"quoted\" \\"),
       "line\nbreak \x1b[31m \xef\xbf\xbd \"quoted\" \\"},
      {sample_event("failed", long_reason), long_kept + "..."},
  };
  for (const auto& c : cases) {
    const std::string line = qvacme::event_line(c.event);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_TRUE(qvacme::valid_utf8(line));
    qvacme::CertificateEvent back;
    ASSERT_TRUE(qvacme::parse_event_line(line.substr(0, line.size() - 1), back)) << line;
    EXPECT_EQ(back.reason, c.reason_read);
    // Written again, the same line (a byte that was not UTF-8 is then the
    // character that replaced it); everything else as it was written.
    if (qvacme::valid_utf8(c.event.reason)) {
      EXPECT_EQ(qvacme::event_line(back), line);
    }
    back.reason = c.event.reason;
    EXPECT_EQ(qvacme::event_line(back), qvacme::event_line(c.event));
  }

  // A line someone else wrote reads back as the line qvacme writes for it,
  // and that one reads back to itself: years before 1000 in four digits, an
  // offset that leaves the years 0001 to 9999 not a moment.
  const struct {
    std::string not_after;
    const char* written;  // nullptr: read as none
  } moments[] = {
      {"0074-04-29T09:12:04Z", "0074-04-29T09:12:04Z"},
      {"0999-12-31T23:00:00-02:00", "1000-01-01T01:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:30:00+01:00", nullptr},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:30:00-01:00", nullptr},
  };
  for (const auto& m : moments) {
    const std::string text = "{\"time\":\"2027-01-29T09:12:05Z\",\"outcome\":\"renewed\",\"not_after\":\"" +
                             m.not_after + "\"}";
    qvacme::CertificateEvent e;
    ASSERT_TRUE(qvacme::parse_event_line(text, e)) << text;
    const std::string line = qvacme::event_line(e);
    EXPECT_NE(line.find(m.written ? "\"not_after\":\"" + std::string(m.written) + "\"" : "\"not_after\":null"),
              std::string::npos)
        << m.not_after << " -> " << line;
    qvacme::CertificateEvent back;
    ASSERT_TRUE(qvacme::parse_event_line(line.substr(0, line.size() - 1), back)) << line;
    EXPECT_EQ(qvacme::event_line(back), line);
  }
}

TEST(QvacmeEventsLog, ReadsTheLastEventsPastLinesItCannotRead) {
  const auto line = [](const std::string& outcome) { return qvacme::event_line(sample_event(outcome)); };
  std::string deep;
  for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"two", line("issued") + line("not due"), {"issued", "not due"}},
      {"more than are shown", line("1") + line("2") + line("3") + line("4") + line("5") + line("6") + line("7"),
       {"3", "4", "5", "6", "7"}},
      {"a cut last line", line("issued") + line("renewed") + line("failed").substr(0, 40), {"issued", "renewed"}},
      {"a cut line ended by the next append",
       line("issued") + line("failed").substr(0, 50) + "\n" + line("renewed"), {"issued", "renewed"}},
      {"garbage lines",
       line("issued") + "not json\n\n[1,2]\n{\"outcome\":\"renewed\"}\n{\"time\":\"soon\",\"outcome\":\"x\"}\n" +
           "{\"time\":\"2027-01-29T09:12:05Z\",\"outcome\":\"\"}\n" + deep + "\n" + std::string("\0\xff\x1b", 3) +
           "\n" + line("not due"),
       {"issued", "not due"}},
      {"lines ending in CRLF", "{\"time\":\"2027-01-29T09:12:05Z\",\"outcome\":\"renewed\"}\r\n", {"renewed"}},
      // Far past what read_trusted takes: only the end is read.
      {"megabytes of garbage before", std::string(3 << 20, 'x') + "\n" + line("failed") + line("renewed"),
       {"failed", "renewed"}},
  };
  for (const auto& c : cases) {
    qvtest::TempDir dir;
    qvtest::write_file(dir.file("events.log"), c.text);
    std::string why = "?";
    EXPECT_EQ(read_events(dir.path(), why), c.want) << c.what;
    EXPECT_EQ(why, "") << c.what;
  }
  qvtest::TempDir none;
  std::string why = "?";
  EXPECT_TRUE(read_events(none.path(), why).empty());
  EXPECT_EQ(why, "");
  // Between a rotation and the next line only events.log.1 is there.
  qvtest::write_file(none.file("events.log.1"), line("issued") + line("renewed"));
  EXPECT_EQ(read_events(none.path(), why), (std::vector<std::string>{"issued", "renewed"}));

  // A line appended after a cut one is whole, the cut one ended first.
  qvtest::TempDir dir;
  qvtest::write_file(dir.file("events.log"), line("issued") + line("failed").substr(0, 30));
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("renewed"), true), "");
  EXPECT_EQ(read_events(dir.path(), why), (std::vector<std::string>{"issued", "renewed"}));
  EXPECT_EQ(qvtest::read_file(dir.file("events.log")),
            line("issued") + line("failed").substr(0, 30) + "\n" + line("renewed"));
}

TEST(QvacmeEventsLog, RotatesAtTheBoundUnderTheLockOnly) {
  qvtest::TempDir dir;
  const std::string log = dir.file("events.log"), older = log + ".1";
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("issued"), true), "");
  EXPECT_EQ(qvtest::file_mode(log), 0600);
  // Filled so that one more line fits, and the one after it does not.
  const std::string line = qvacme::event_line(sample_event("not due"));
  std::string filled = qvtest::read_file(log);
  while (filled.size() + 2 * line.size() <= qvacme::kEventsLogBound) filled += line;
  qvtest::write_file(log, filled);
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("not due"), true), "");
  EXPECT_EQ(qvtest::file_mode(older), -1) << "rotated before the bound";
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("renewed"), true), "");
  EXPECT_EQ(qvtest::read_file(older), filled + line);
  EXPECT_EQ(qvtest::read_file(log), qvacme::event_line(sample_event("renewed")));
  EXPECT_EQ(qvtest::file_mode(log), 0600);
  // The last events span both files.
  std::string why;
  EXPECT_EQ(read_events(dir.path(), why),
            (std::vector<std::string>{"not due", "not due", "not due", "not due", "renewed"}));

  // The next rotation replaces events.log.1: never more than about twice
  // the bound on disk.
  std::string again;
  while (again.size() + line.size() <= qvacme::kEventsLogBound) again += line;
  qvtest::write_file(log, again);
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("skipped"), true), "");
  EXPECT_EQ(qvtest::read_file(older), again);
  EXPECT_EQ(read_events(dir.path(), why),
            (std::vector<std::string>{"not due", "not due", "not due", "not due", "skipped"}));

  // Without the lock another run may be rotating: the file is only appended to.
  qvtest::write_file(log, again);
  ASSERT_EQ(unlink(older.c_str()), 0);
  ASSERT_EQ(qvacme::append_event(dir.path(), sample_event("skipped"), false), "");
  EXPECT_EQ(qvtest::read_file(log), again + qvacme::event_line(sample_event("skipped")));
  EXPECT_EQ(qvtest::file_mode(older), -1);
}

TEST(QvacmeEventsLog, RunsAppendingAtOnceNeverInterleave) {
  qvtest::TempDir dir;
  constexpr int kRuns = 4, kLines = 50;
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Long lines, which a writer in pieces would mix.
      const std::string reason(1500, static_cast<char>('a' + run));
      bool ok = true;
      for (int i = 0; i < kLines; ++i)
        ok = qvacme::append_event(dir.path(), sample_event("run" + std::to_string(run), reason), false).empty() && ok;
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = qvtest::read_file(dir.file("events.log"));
  int per_run[kRuns] = {};
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    qvacme::CertificateEvent e;
    ASSERT_TRUE(qvacme::parse_event_line(text.substr(at, nl - at), e)) << text.substr(at, 80);
    const int run = e.outcome.back() - '0';
    ASSERT_TRUE(run >= 0 && run < kRuns) << e.outcome;
    EXPECT_EQ(e.reason, std::string(1500, static_cast<char>('a' + run)));
    ++per_run[run];
    at = nl + 1;
  }
  for (int run = 0; run < kRuns; ++run) EXPECT_EQ(per_run[run], kLines) << run;
}

TEST(QvacmeEventsLog, OnlyAFileOfOurOwnIsWrittenOrRead) {
  const passwd* pw = getpwuid(geteuid());
  const std::string uid = "uid " + std::to_string(geteuid());
  const std::string me = pw ? std::string(pw->pw_name) + " (" + uid + ")" : uid;
  qvtest::TempDir elsewhere;
  const std::string target = elsewhere.file("real.log");
  const std::string kept = qvacme::event_line(sample_event("issued"));
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string why;  // after "DIR/events.log: ", for both writing and reading
    bool needs_root;
  } cases[] = {
      {"a link to our own file", [&](const std::string& p) { (void)!symlink(target.c_str(), p.c_str()); },
       "not trusted: a symbolic link", false},
      {"a dangling link",
       [&](const std::string& p) { (void)!symlink(elsewhere.file("none").c_str(), p.c_str()); },
       "not trusted: a symbolic link", false},
      {"a FIFO (never waited on)", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "not a regular file", false},
      {"writable by the group",
       [&](const std::string& p) {
         qvtest::write_file(p, kept);
         chmod(p.c_str(), 0660);
       },
       "not trusted: owner " + me + ", mode 0660; wanted owner " + me + " and no write access for group or others",
       false},
      {"nobody's",
       [&](const std::string& p) {
         qvtest::write_file(p, kept);
         chmod(p.c_str(), 0600);
         (void)!chown(p.c_str(), kNobody, kNobody);
       },
       "not trusted: " + owner_and_mode("0600") + " and no write access for group or others", true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    qvtest::TempDir dir;
    const std::string log = dir.file("events.log");
    qvtest::write_file(target, kept);
    c.make(log);
    EXPECT_EQ(qvacme::append_event(dir.path(), sample_event("renewed"), true), log + ": " + c.why) << c.what;
    std::string why;
    EXPECT_TRUE(read_events(dir.path(), why).empty()) << c.what;
    EXPECT_EQ(why, log + ": " + c.why) << c.what;
    EXPECT_EQ(qvtest::read_file(target), kept) << c.what;
    EXPECT_EQ(qvtest::file_mode(elsewhere.file("none")), -1) << c.what;
    EXPECT_EQ(qvtest::file_mode(log + ".1"), -1) << c.what;
  }
}

}  // namespace
