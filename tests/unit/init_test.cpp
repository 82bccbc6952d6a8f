// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/client.h"
#include "acme/keys.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/fixed_clock.h"
#include "support/pebble_harness.h"
#include "support/temp_dir.h"

namespace {

using quivarel::g;
using qvtest::AcmeReply;
using qvtest::FakeAuthority;
using qvtest::TempDir;
using qvtest::names_in;

std::string last_error() { return acme_last_error(); }

constexpr uid_t kNobody = 65534;

// Copies of the unusable key file key_name kept in dir, by name, with their
// contents.
std::map<std::string, std::string> kept_keys(const std::string &dir,
                                             const std::string &key_name = "account.key") {
  std::map<std::string, std::string> kept;
  for (const std::string &name : names_in(dir))
    if (name.rfind(key_name + ".unusable-", 0) == 0) kept[name] = qvtest::read_file(dir + "/" + name);
  return kept;
}

std::string utc_stamp(std::time_t t) {
  struct tm utc;
  char text[32];
  gmtime_r(&t, &utc);
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// While alive the process acts as user nobody when the tests run as root, so
// that file permissions apply; for any other user it changes nothing.
class AsOrdinaryUser {
 public:
  AsOrdinaryUser() {
    if (geteuid() != 0) return;
    dropped_ = setegid(kNobody) == 0 && seteuid(kNobody) == 0;
    if (!dropped_) {
      (void)!setegid(0);
      failed_ = true;
    }
  }
  ~AsOrdinaryUser() {
    if (dropped_ && seteuid(0) == 0) (void)!setegid(0);
  }
  bool failed() const { return failed_; }
  // The user the files of the test should belong to.
  static uid_t uid() { return geteuid() == 0 ? kNobody : geteuid(); }

 private:
  bool dropped_ = false;
  bool failed_ = false;
};

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.ok()); }
  FakeAuthority fake;
  TempDir dir;
};

// Where the account key lives: storage_dir/account.key, or a file that
// "account_key" names outside the storage directory.
enum class KeyPlace { kInStorage, kNamed };
void PrintTo(KeyPlace p, std::ostream *os) { *os << (p == KeyPlace::kNamed ? "named" : "in storage"); }

class KeyFileTest : public InitTest, public ::testing::WithParamInterface<KeyPlace> {
 protected:
  bool named() const { return GetParam() == KeyPlace::kNamed; }
  // The key file's name in the directory that holds it.
  std::string key_name() const { return named() ? "fleet.pem" : "account.key"; }
  std::string key_in(const std::string &d) const { return d + "/" + key_name(); }
  // A configuration whose account key file is in directory d.
  std::string config_for(const std::string &d, const std::string &extra = "") const {
    if (!named()) return fake.config(d, extra);
    return fake.config(store.path(), ",\"account_key\":\"" + key_in(d) + "\"" + extra);
  }
  // How messages about the key file key begin.
  std::string label(const std::string &key) const {
    return (named() ? "account_key " : "account.key ") + key + ": ";
  }
  TempDir store;  // the storage directory when the key is named
};

INSTANTIATE_TEST_SUITE_P(Places, KeyFileTest,
                         ::testing::Values(KeyPlace::kInStorage, KeyPlace::kNamed),
                         [](const ::testing::TestParamInfo<KeyPlace> &p) {
                           return p.param == KeyPlace::kNamed ? "Named" : "InStorage";
                         });

TEST_F(InitTest, ConfigurationErrors) {
  std::string many = "{";
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\":1,";
  many += "\"directory_url\":\"x\"}";
  const std::string dir512 = "{\"directory_url\":\"http://x\",\"storage_dir\":\"" +
                             std::string(512, 'd') + "\"}";
  const std::string dir511 = "{\"directory_url\":\"http://x\",\"storage_dir\":\"" +
                             std::string(511, 'd') + "\"}";
  const std::string key512 = "{\"directory_url\":\"http://x\",\"account_key\":\"" +
                             std::string(512, 'k') + "\"}";
  const std::string key511 = "{\"directory_url\":\"http://x\",\"account_key\":\"" +
                             std::string(511, 'k') + "\"}";
  const struct {
    const char *config;
    std::string error;
  } cases[] = {
      {nullptr, "config_json is NULL"},
      {"", "config not a JSON object"},
      {"[\"directory_url\"]", "config not a JSON object"},
      {"{\"a\":", "config not a JSON object"},
      {many.c_str(), "config not a JSON object"},
      {"{}", "directory_url required"},
      {"{\"x\":{\"directory_url\":\"https://a/\"}}", "directory_url required"},
      {"{\"directory_url\":\"http://127.0.0.1/dir\"}",
       "only https URLs supported: http://127.0.0.1/dir"},
      {dir512.c_str(), "storage_dir path too long (at most 511 characters)"},
      {dir511.c_str(), "only https URLs supported: http://x"},  // just fits
      {key512.c_str(), "account_key path too long (at most 511 characters)"},
      {key511.c_str(), "only https URLs supported: http://x"},
      {"{\"directory_url\":\"http://x\",\"account_key\":\"keys/\"}",
       "account_key keys/: names a directory, not a file"},
      {"{\"directory_url\":\"http://x\",\"account_key\":\"\"}", "only https URLs supported: http://x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(acme_init(c.config), -1);
    EXPECT_EQ(last_error(), c.error) << (c.config ? c.config : "(null)");
    EXPECT_STREQ(g.state, "idle");
    EXPECT_EQ(g.initialized, 0);
  }
}

TEST_F(InitTest, InsecureFlagByFirstByte) {
  const struct {
    const char *value;
    int insecure;
  } cases[] = {{"true", 1}, {"1", 1}, {"\"true\"", 1}, {"\"t\"", 1}, {"false", 0},
               {"0", 0},    {"\"TRUE\"", 0}, {"\"yes\"", 0}, {"\"\"", 0}};
  for (const auto &c : cases) {
    std::string config = std::string("{\"directory_url\":\"http://x\",\"insecure\":") + c.value + "}";
    acme_init(config.c_str());
    EXPECT_EQ(g.insecure, c.insecure) << c.value;
  }
}

TEST_F(InitTest, CaFileAndResolverSettingsAreChecked) {
  qvtest::write_file(dir.file("empty.pem"), "no certificate here\n");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  int fd = open(dir.file("big.pem").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (4 << 20) + 1), 0);
  close(fd);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.file("nope.pem"), "cannot be read: No such file or directory"},
      {dir.path(), "cannot be read: is not a regular file"},
      {dir.file("fifo"), "cannot be read: is not a regular file"},  // no writer: must not wait
      {"/dev/zero", "cannot be read: is not a regular file"},       // must not read forever
      {dir.file("big.pem"), "cannot be read: larger than 4 MiB"},
      {dir.file("empty.pem"), "holds no usable certificate"},
  };
  for (const auto &c : cases) {
    std::string config = fake.config(dir.path());
    config.replace(config.find(fake.ca_file()), fake.ca_file().size(), c.path);
    EXPECT_EQ(acme_init(config.c_str()), -1);
    EXPECT_EQ(last_error(), "ca_file " + c.path + ": " + c.reason);
  }

  std::string config;
  for (const char *bad : {"[\"1.2.3\"]", "[]", "\"127.0.0.1\"", "[1]",
                          "[\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\",\"127.0.0.1\"]"}) {
    config = fake.config(dir.path(), std::string(",\"dns_resolvers\":") + bad);
    EXPECT_EQ(acme_init(config.c_str()), -1) << bad;
    EXPECT_EQ(last_error().rfind("dns_resolvers", 0), 0u) << bad << ": " << last_error();
  }
  config = fake.config(dir.path(), ",\"dns_resolvers\":[\"127.0.0.1:5353\",\"127.0.0.2\"]");
  EXPECT_EQ(acme_init(config.c_str()), 0) << last_error();
}

TEST_F(InitTest, VerifiesTheAuthorityAgainstTheAnchors) {
  // Without ca_file only the built-in roots are trusted.
  std::string config = "{\"directory_url\":\"" + fake.directory_url() + "\",\"storage_dir\":\"" +
                       dir.path() + "\"}";
  EXPECT_EQ(acme_init(config.c_str()), -1);
  EXPECT_NE(last_error().find("127.0.0.1"), std::string::npos) << last_error();
  config.insert(config.size() - 1, ",\"insecure\":true");
  EXPECT_EQ(acme_init(config.c_str()), 0) << last_error();
  EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), 0) << last_error();
  EXPECT_STREQ(g.state, "inited");
  EXPECT_EQ(last_error(), "");
}

TEST_F(InitTest, TrustsTheSystemStoreAsACaFile) {
  // The system's bundle holds some 150 roots, some of which Mbed TLS may not
  // parse; all the others are anchors, the last one as much as the first.
  const std::string system_store = "/etc/ssl/certs/ca-certificates.crt";
  if (access(system_store.c_str(), R_OK) != 0) GTEST_SKIP() << system_store << " is not installed";
  const std::string roots = qvtest::read_file(system_store);
  const std::string only_system = dir.file("system.pem"), with_fake = dir.file("bundle.pem");
  qvtest::write_file(only_system, roots);
  qvtest::write_file(with_fake, roots + "\n" + qvtest::read_file(fake.ca_file()));
  std::string config = fake.config(dir.path());
  const size_t at = config.find(fake.ca_file());
  config.replace(at, fake.ca_file().size(), with_fake);
  EXPECT_EQ(acme_init(config.c_str()), 0) << last_error();
  config = fake.config(dir.path());
  config.replace(at, fake.ca_file().size(), only_system);
  EXPECT_EQ(acme_init(config.c_str()), -1);
  // Read and used, and the fake's certificate is not among them.
  EXPECT_EQ(last_error().find("holds no usable certificate"), std::string::npos) << last_error();
  EXPECT_NE(last_error().find("127.0.0.1"), std::string::npos) << last_error();
}

TEST_F(InitTest, DirectoryErrors) {
  // Members the library does not read may be large (see directory_test),
  // but not without bound.
  std::string big = "{\"newNonce\":\"a\",\"newAccount\":\"b\",\"newOrder\":\"c\",\"x\":[";
  for (int i = 0; i < 70000; i++) big += "1,";
  big += "1]}";
  const struct {
    AcmeReply reply;
    std::string error;
  } cases[] = {
      {{404, "{}"}, "directory fetch HTTP 404"},
      {{200, ""}, "directory missing newNonce/newAccount/newOrder"},
      {{200, "{\"newNonce\":\"a\",\"newAccount\":\"b\"}"},
       "directory missing newNonce/newAccount/newOrder"},
      {{200, "{\"meta\":{\"newNonce\":\"a\",\"newAccount\":\"b\",\"newOrder\":\"c\"}}"},
       "directory missing newNonce/newAccount/newOrder"},
      {{200, big}, "directory has more than 65536 JSON tokens"},
  };
  for (const auto &c : cases) {
    AcmeReply reply = c.reply;
    fake.on("/dir", [reply](const qvtest::AcmeRequest &) { return reply; });
    EXPECT_EQ(acme_init(fake.config(dir.path()).c_str()), -1);
    EXPECT_EQ(last_error(), c.error);
    EXPECT_STREQ(g.state, "idle");
  }
}

TEST_P(KeyFileTest, AccountKeyIsStoredPrivatelyAndReused) {
  const std::string key = key_in(dir.path());
  ASSERT_EQ(acme_init(config_for(dir.path()).c_str()), 0) << last_error();
  EXPECT_EQ(std::string(g.account_key), key);
  const std::string jwk = g.jwk, thumb = g.thumbprint;
  EXPECT_EQ(jwk.size(), 126u);
  EXPECT_EQ(jwk.rfind("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"", 0), 0u);
  EXPECT_EQ(thumb.size(), 43u);
  EXPECT_EQ(qvtest::file_mode(key), 0600);
  EXPECT_EQ(qvtest::file_mode(dir.path()), 0700);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{key_name()});  // no temporary file left
  if (named()) {
    EXPECT_TRUE(names_in(store.path()).empty());
  }
  ASSERT_EQ(acme_init(config_for(dir.path()).c_str()), 0);
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_EQ(std::string(g.thumbprint), thumb);
  // A key others may read is narrowed to its owner and still used.
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  ASSERT_EQ(acme_init(config_for(dir.path()).c_str()), 0) << last_error();
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_EQ(qvtest::file_mode(key), 0600);
  EXPECT_TRUE(kept_keys(dir.path(), key_name()).empty());
}

TEST_P(KeyFileTest, UnusableKeyFilesAreKeptAsideAndReplaced) {
  const std::string key = key_in(dir.path());
  const struct {
    const char *what;
    std::string command;
    bool name_taken;  // the plain name for this second is already used
  } cases[] = {
      {"text that is no key", "", false},
      {"an RSA key", "openssl genrsa -out " + key + " 1024 2>/dev/null", false},
      {"a P-384 key", "openssl ecparam -name secp384r1 -genkey -noout -out " + key + " 2>/dev/null",
       false},
      {"a password-protected key",
       "openssl ecparam -name prime256v1 -genkey -noout | openssl ec -aes128 -passout pass:x -out " +
           key + " 2>/dev/null",
       false},
      {"text that is no key, its name taken", "", true},
  };
  qvtest::FixedClock clock(1798761600);  // 2027-01-01T00:00:00Z
  for (const auto &c : cases) {
    clock.advance(1);  // each case's copy under a name of its own second
    if (c.command.empty()) {
      qvtest::write_file(key, std::string("garbage ") + c.what + "\n");
    } else {
      ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
    }
    chmod(key.c_str(), 0644);
    if (c.name_taken) {
      qvtest::write_file(dir.file(key_name() + ".unusable-" + utc_stamp(clock.now())), "older");
    }
    const std::string before = qvtest::read_file(key);
    const auto kept_before = kept_keys(dir.path(), key_name());
    ASSERT_EQ(acme_init(config_for(dir.path()).c_str()), 0) << c.what << ": " << last_error();
    const std::string after = qvtest::read_file(key);
    EXPECT_NE(after, before) << c.what;
    EXPECT_NE(after.find("BEGIN EC PRIVATE KEY"), std::string::npos) << c.what;
    EXPECT_EQ(qvtest::file_mode(key), 0600) << c.what;

    // Exactly one new copy, holding the old bytes, private, named by the time.
    auto kept = kept_keys(dir.path(), key_name());
    EXPECT_EQ(names_in(dir.path()).size(), kept.size() + 1) << c.what;  // nothing else left
    std::string added;
    for (const auto &k : kept_before) EXPECT_EQ(kept[k.first], k.second) << c.what;
    for (const auto &k : kept)
      if (!kept_before.count(k.first)) {
        EXPECT_TRUE(added.empty()) << c.what << ": " << k.first;
        added = k.first;
      }
    ASSERT_FALSE(added.empty()) << c.what;
    EXPECT_EQ(kept[added], before) << c.what;
    EXPECT_EQ(qvtest::file_mode(dir.file(added)), 0600) << c.what;
    const std::string plain = key_name() + ".unusable-" + utc_stamp(clock.now());
    EXPECT_EQ(added, c.name_taken ? plain + "-2" : plain);
  }
}

TEST_P(KeyFileTest, KeyFilesThatCannotBeReadAreLeftAlone) {
  const std::string key = key_in(dir.path());
  const struct {
    const char *what;
    void (*make)(const std::string &key);
    std::string reason;
  } cases[] = {
      {"a directory", [](const std::string &k) { mkdir(k.c_str(), 0700); },
       "is not a regular file"},
      {"a FIFO without a writer", [](const std::string &k) { mkfifo(k.c_str(), 0600); },
       "is not a regular file"},
      {"a link to itself", [](const std::string &k) { (void)!symlink(k.c_str(), k.c_str()); },
       "Too many levels of symbolic links"},
      {"a link to a missing file",
       [](const std::string &k) { (void)!symlink((k + ".gone").c_str(), k.c_str()); },
       "a symbolic link to a missing file"},
      {"a file over 64 KiB",
       [](const std::string &k) { qvtest::write_file(k, std::string(64 * 1024 + 1, 'k')); },
       "larger than 64 KiB"},
  };
  for (const auto &c : cases) {
    c.make(key);
    struct stat st_before;
    ASSERT_EQ(lstat(key.c_str(), &st_before), 0) << c.what;
    const bool regular = S_ISREG(st_before.st_mode);  // only those can be read back here
    const std::string before = regular ? qvtest::read_file(key) : "";
    EXPECT_EQ(acme_init(config_for(dir.path()).c_str()), -1) << c.what;
    EXPECT_EQ(last_error(), label(key) + "cannot be read: " + c.reason);
    EXPECT_STREQ(g.state, "idle");
    struct stat st_after;
    ASSERT_EQ(lstat(key.c_str(), &st_after), 0) << c.what;
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << c.what;
    EXPECT_EQ(st_after.st_mode, st_before.st_mode) << c.what;
    if (regular) {
      EXPECT_EQ(qvtest::read_file(key), before) << c.what;
    }
    EXPECT_TRUE(kept_keys(dir.path(), key_name()).empty()) << c.what;
    std::remove(key.c_str());
  }
}

TEST_P(KeyFileTest, KeyOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  ASSERT_EQ(acme_init(config_for(dir.path()).c_str()), 0) << last_error();
  const std::string key = key_in(dir.path());
  const std::string before = qvtest::read_file(key);
  ASSERT_EQ(chown(key.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(acme_init(config_for(dir.path()).c_str()), -1);
  const passwd *pw = getpwuid(kNobody);
  const std::string owner =
      pw ? std::string("user ") + pw->pw_name + " (uid 65534)" : std::string("(uid 65534)");
  EXPECT_EQ(last_error(), label(key) + "owned by " + owner + ", not by this user");
  EXPECT_EQ(qvtest::read_file(key), before);
  EXPECT_TRUE(kept_keys(dir.path(), key_name()).empty());
}

TEST_P(KeyFileTest, KeyFilesTheUserCannotReadOrKeepAreLeftAlone) {
  // Everything the ordinary user needs to reach.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(fake.ca_file().c_str(), 0644), 0);
  const uid_t user = AsOrdinaryUser::uid();
  const struct {
    const char *what;
    const char *sub;
    mode_t dir_mode, key_mode;
    bool owned_by_user;
    std::string message;  // after "account.key PATH: "
  } cases[] = {
      {"a key the user may not read", "locked", 0755, 0000, false,
       "cannot be read: Permission denied"},
      {"no key, in a directory the user may not write", "readonly", 0555, 0600, true,
       "holds no usable key; left in place because no copy could be made: Permission denied"},
  };
  for (const auto &c : cases) {
    const std::string sub = dir.file(c.sub), key = key_in(sub);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    qvtest::write_file(key, "garbage\n");
    if (c.owned_by_user && geteuid() == 0) {
      ASSERT_EQ(chown(sub.c_str(), user, user), 0);
      ASSERT_EQ(chown(key.c_str(), user, user), 0);
    }
    ASSERT_EQ(chmod(key.c_str(), c.key_mode), 0);
    ASSERT_EQ(chmod(sub.c_str(), c.dir_mode), 0);
    int rc;
    {
      AsOrdinaryUser as_user;
      if (as_user.failed()) GTEST_SKIP() << "cannot act as user nobody";
      rc = acme_init(config_for(sub).c_str());
    }
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(last_error(), label(key) + c.message) << c.what;
    EXPECT_EQ(qvtest::read_file(key), "garbage\n") << c.what;
    chmod(sub.c_str(), 0700);
  }
}

// Processes that call acme_init on every configuration they are sent and
// answer with the JWK they ended with. They are forked before the test starts
// any thread: a child of a threaded process can inherit a lock that another
// thread held at that moment (the sanitizers' allocator lock, for one).
class InitProcesses {
 public:
  static constexpr int kCount = 3;
  InitProcesses() {
    for (int i = 0; i < kCount; i++) {
      int to[2], from[2];
      if (pipe(to) != 0 || pipe(from) != 0) return;
      const pid_t pid = fork();
      if (pid < 0) return;
      if (pid == 0) {
        for (const Process &p : processes_) {
          close(p.to);
          close(p.from);
        }
        close(to[1]);
        close(from[0]);
        serve(to[0], from[1]);
      }
      close(to[0]);
      close(from[1]);
      processes_.push_back(Process{pid, to[1], from[0]});
    }
  }
  ~InitProcesses() {
    for (const Process &p : processes_) {
      close(p.to);
      close(p.from);
      waitpid(p.pid, nullptr, 0);
    }
  }
  bool started() const { return processes_.size() == kCount; }
  // Hands config to every process at once; their answers, in order.
  std::vector<std::string> init_all(const std::string &config) {
    for (const Process &p : processes_) write_line(p.to, config);
    std::vector<std::string> answers;
    for (const Process &p : processes_) answers.push_back(read_line(p.from));
    return answers;
  }

 private:
  struct Process {
    pid_t pid;
    int to, from;
  };
  [[noreturn]] static void serve(int in, int out) {
    // Each process draws its own random stream, not a copy of the parent's
    // (which would give every one of them the same key).
    if (quivarel::g_drbg_inited) mbedtls_ctr_drbg_reseed(&quivarel::g_drbg, nullptr, 0);
    for (std::string config; !(config = read_line(in)).empty();)
      write_line(out, acme_init(config.c_str()) == 0 ? std::string(g.jwk)
                                                     : "failed: " + last_error());
    _exit(0);
  }
  static void write_line(int fd, std::string text) {
    text += '\n';
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += (std::size_t)n;
    }
  }
  // The next line without its end, or "" at the end of the stream.
  static std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::vector<Process> processes_;
};

class KeyFileRaceTest : protected InitProcesses, public KeyFileTest {};

INSTANTIATE_TEST_SUITE_P(Places, KeyFileRaceTest,
                         ::testing::Values(KeyPlace::kInStorage, KeyPlace::kNamed),
                         [](const ::testing::TestParamInfo<KeyPlace> &p) {
                           return p.param == KeyPlace::kNamed ? "Named" : "InStorage";
                         });

TEST_P(KeyFileRaceTest, ProcessesStartingAtOnceEndWithOneKey) {
  ASSERT_TRUE(started());
  // The directory is answered only once every process has asked for it, so
  // that all of them reach the key file at the same moment.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  fake.on("/dir", [gate](const qvtest::AcmeRequest &) -> std::optional<AcmeReply> {
    std::unique_lock<std::mutex> lock(gate->m);
    gate->arrived++;
    gate->cv.notify_all();
    // Generous: it only keeps a process that never asks from hanging the test.
    gate->cv.wait_for(lock, std::chrono::seconds(60),
                      [&] { return gate->open || gate->arrived >= kCount; });
    return std::nullopt;
  });
  const struct {
    const char *what;
    const char *start;  // nullptr: no key file yet
  } cases[] = {{"no key file", nullptr}, {"a file that holds no key", "garbage\n"}};
  int round = 0;
  for (const auto &c : cases) {
    for (int repeat = 0; repeat < 5; repeat++) {
      const std::string d = dir.file("round" + std::to_string(round++));
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
      const std::string key = key_in(d), config = config_for(d);
      if (c.start) qvtest::write_file(key, c.start);
      {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->arrived = 0;
        gate->open = false;
      }
      const std::vector<std::string> jwks = init_all(config);
      {
        std::lock_guard<std::mutex> lock(gate->m);
        gate->open = true;
      }
      // Every process uses the key that is stored.
      ASSERT_EQ(acme_init(config.c_str()), 0) << last_error();
      for (const std::string &jwk : jwks) EXPECT_EQ(jwk, g.jwk) << c.what << ", round " << round;
      EXPECT_EQ(qvtest::file_mode(key), 0600) << c.what;
      const auto kept = kept_keys(d, key_name());
      EXPECT_EQ(kept.size(), c.start ? 1u : 0u) << c.what << ", round " << round;
      for (const auto &k : kept) EXPECT_EQ(k.second, c.start) << k.first;
      EXPECT_EQ(names_in(d).size(), kept.size() + 1) << c.what << ", round " << round;
    }
  }
}

TEST_F(InitTest, NamedKeyFileIsSharedByStorageDirectories) {
  // Directories the library makes are private; one that exists keeps its mode.
  const std::string accounts = dir.file("accounts");
  ASSERT_EQ(mkdir(accounts.c_str(), 0755), 0);
  const std::string key = accounts + "/ca.test/default/account.key";
  const std::string named = ",\"account_key\":\"" + key + "\"";
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_EQ(acme_init(fake.config(a, named).c_str()), 0) << last_error();
  EXPECT_EQ(std::string(g.account_key), key);
  const std::string jwk = g.jwk;
  EXPECT_EQ(qvtest::file_mode(key), 0600);
  EXPECT_EQ(qvtest::file_mode(accounts + "/ca.test/default"), 0700);
  EXPECT_EQ(qvtest::file_mode(accounts + "/ca.test"), 0700);
  EXPECT_EQ(qvtest::file_mode(accounts), 0755);
  EXPECT_TRUE(names_in(a).empty());

  ASSERT_EQ(acme_init(fake.config(b, named).c_str()), 0) << last_error();
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_TRUE(names_in(b).empty());
  ASSERT_EQ(acme_reset(), 0) << last_error();
  EXPECT_EQ(std::string(g.account_key), key);
  EXPECT_EQ(std::string(g.jwk), jwk);

  // Without the member, or with an empty one, the key is the storage
  // directory's own.
  for (const std::string &extra : {std::string(), std::string(",\"account_key\":\"\"")}) {
    ASSERT_EQ(acme_init(fake.config(b, extra).c_str()), 0) << last_error();
    EXPECT_EQ(std::string(g.account_key), b + "/account.key");
    EXPECT_NE(std::string(g.jwk), jwk);
  }
  // A relative name is taken from the working directory.
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(accounts.c_str()), 0);
  int rc = acme_init(fake.config(b, ",\"account_key\":\"ca.test/default/account.key\"").c_str());
  EXPECT_EQ(chdir(old), 0);
  ASSERT_EQ(rc, 0) << last_error();
  EXPECT_EQ(std::string(g.jwk), jwk);
}

TEST_F(InitTest, NamedKeyFileThatCannotBeStoredFails) {
  // Unlike a storage directory that takes no file, a named key file exists to
  // be shared: a key only in memory would be a new account on every run.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(fake.ca_file().c_str(), 0644), 0);
  qvtest::write_file(dir.file("file"), "x");
  const std::string readonly = dir.file("readonly");
  ASSERT_EQ(mkdir(readonly.c_str(), 0555), 0);
  const struct {
    const char *what;
    std::string key;
    std::string error;
  } cases[] = {
      {"below a file", dir.file("file/sub/account.key"),
       "cannot create directory " + dir.file("file") + ": Not a directory"},
      {"in a directory the user may not write", readonly + "/account.key",
       "cannot be created: Permission denied"},
      {"below a directory the user may not write", readonly + "/sub/account.key",
       "cannot create directory " + readonly + "/sub: Permission denied"},
  };
  for (const auto &c : cases) {
    const std::string config =
        fake.config(dir.file("store"), ",\"account_key\":\"" + c.key + "\"");
    int rc;
    {
      AsOrdinaryUser as_user;
      if (as_user.failed()) GTEST_SKIP() << "cannot act as user nobody";
      rc = acme_init(config.c_str());
    }
    EXPECT_EQ(rc, -1) << c.what;
    EXPECT_EQ(last_error(), "account_key " + c.key + ": " + c.error) << c.what;
    EXPECT_STREQ(g.state, "idle");
  }
  EXPECT_TRUE(names_in(readonly).empty());
}

TEST_F(InitTest, StorageThatCannotBeWrittenStillInits) {
  const std::string config = fake.config(dir.file("missing/parent"));
  ASSERT_EQ(acme_init(config.c_str()), 0) << last_error();
  const std::string first = g.jwk;
  ASSERT_EQ(acme_init(config.c_str()), 0);
  EXPECT_NE(std::string(g.jwk), first);  // a new key every time
}

TEST_F(InitTest, EmptyStorageDirMeansTheWorkingDirectory) {
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int rc = acme_init(fake.config("").c_str());
  EXPECT_EQ(chdir(old), 0);
  ASSERT_EQ(rc, 0) << last_error();
  EXPECT_STREQ(g.storage_dir, ".");
  EXPECT_EQ(qvtest::file_mode(dir.file("account.key")), 0600);
}

TEST_F(InitTest, ResetStartsOverWithTheStoredConfiguration) {
  quivarel::clear_client();
  std::memset(&g, 0, sizeof g);
  EXPECT_EQ(acme_reset(), 0);
  EXPECT_STREQ(g.state, "idle");

  ASSERT_EQ(acme_init(fake.config(dir.path(), ",\"email\":\"a@b.test\"").c_str()), 0);
  const std::string jwk = g.jwk;
  std::strcpy(g.account_url, "https://x/acct/9");
  std::strcpy(quivarel::g_cert_pem, "chain");
  std::strcpy(quivarel::g_key_pem, "key");
  fake.clear_requests();
  ASSERT_EQ(acme_reset(), 0) << last_error();  // still trusts the fake: ca_file kept
  EXPECT_STREQ(g.state, "inited");
  EXPECT_STREQ(g.email, "a@b.test");
  EXPECT_EQ(std::string(g.storage_dir), dir.path());
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_STREQ(g.account_url, "");
  EXPECT_STREQ(acme_get_certificate(), "");
  EXPECT_STREQ(acme_get_private_key(), "");
  EXPECT_EQ(fake.requests_to("/dir").size(), 1u);
}

TEST_F(InitTest, ResetReadsTheConfigurationExactlyAsGiven) {
  // A raw TAB in storage_dir and escapes in directory_url are stored as
  // written; reset must store the very same bytes.
  const std::string storage = dir.file("tab\there");
  const std::string url = fake.directory_url() + "?q=\\/\\\"";
  fake.on("/dir?", [this](const qvtest::AcmeRequest &r) {
    qvtest::AcmeRequest plain = r;
    plain.path = "/dir";
    return std::optional<AcmeReply>(fake.default_reply(plain));
  });
  const std::string config = "{\"directory_url\":\"" + url + "\",\"storage_dir\":\"" + storage +
                             "\",\"ca_file\":\"" + fake.ca_file() + "\"}";
  ASSERT_EQ(acme_init(config.c_str()), 0) << last_error();
  ASSERT_EQ(std::string(g.storage_dir), storage);
  ASSERT_EQ(std::string(g.directory_url), url);
  const std::string jwk = g.jwk;
  const std::string key = qvtest::read_file(storage + "/account.key");
  ASSERT_EQ(acme_reset(), 0) << last_error();
  EXPECT_EQ(std::string(g.storage_dir), storage);
  EXPECT_EQ(std::string(g.directory_url), url);
  EXPECT_EQ(std::string(g.jwk), jwk);
  EXPECT_EQ(qvtest::read_file(storage + "/account.key"), key);
  for (const auto &r : fake.requests_to("/dir")) EXPECT_EQ(r.path, "/dir?q=\\/\\\"");
}

TEST_F(InitTest, ResetKeepsStoredTextsByteForByte) {
  // A directory name in a single-byte encoding, and an email cut by its
  // field in the middle of a character: neither is UTF-8, both stay as they
  // were stored, so the same account key is found again.
  const std::string storage = dir.path() + "/caf\xE9";
  std::string email = "ops@example.test";
  while (email.size() < 254) email += "x";
  email += "\xC3\xA9";
  ASSERT_EQ(acme_init(fake.config(storage, ",\"email\":\"" + email + "\"").c_str()), 0)
      << last_error();
  const std::string jwk = g.jwk;
  ASSERT_EQ(std::string(g.email), email.substr(0, 255));
  ASSERT_EQ(acme_reset(), 0) << last_error();
  EXPECT_EQ(std::string(g.storage_dir), storage);
  EXPECT_EQ(std::string(g.email), email.substr(0, 255));
  EXPECT_EQ(std::string(g.jwk), jwk);
}

}  // namespace
