// SPDX-License-Identifier: Apache-2.0
// Key rollover when the answer is lost or the process dies: against a
// scripted authority that keeps one account and moves it to the key that
// keyChange names, the account's key is always in a file, the next process
// finds the same account, and no account is ever registered in between.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "acme/account.h"
#include "acme/client.h"
#include "http/https_client.h"
#include "quivarel-acme.h"
#include "support/fake_authority.h"
#include "support/jws_check.h"
#include "support/sleep_recorder.h"
#include "support/temp_dir.h"

namespace {

using qvtest::AcmeReply;
using qvtest::AcmeRequest;
using qvtest::TlsTestServer;

// The authority's side of one account: the key it has now, moved by an
// accepted keyChange; newAccount with onlyReturnExisting answers as RFC 8555
// says for that key, and any other newAccount registers (and is counted).
class AccountBook {
 public:
  explicit AccountBook(qvtest::FakeAuthority &fake) : base_(fake.base_url()) {
    fake.on("/acct", [this](const AcmeRequest &req) -> std::optional<AcmeReply> {
      if (req.path != "/acct") return std::nullopt;
      const std::string jwk = qvtest::json_member(req.jws.header, "jwk");
      std::lock_guard<std::mutex> lock(mutex_);
      if (!key_.empty() && jwk == key_)
        return AcmeReply{200, "{\"status\":\"valid\"}", "Location: " + base_ + "/acct/1\r\n"};
      if (req.jws.payload.find("\"onlyReturnExisting\":true") != std::string::npos)
        return AcmeReply{400, "{\"type\":\"urn:ietf:params:acme:error:accountDoesNotExist\"}"};
      registrations_++;
      return AcmeReply{201, "{\"status\":\"valid\"}", "Location: " + base_ + "/acct/new\r\n"};
    });
    fake.on("/key-change", [this](const AcmeRequest &req) -> std::optional<AcmeReply> {
      const qvtest::DecodedJws inner = qvtest::decode_jws(req.jws.payload);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (apply_) key_ = qvtest::json_member(inner.header, "jwk");
      }
      if (after_change) return after_change();
      return AcmeReply{200, "{\"status\":\"valid\"}"};
    });
  }
  void set_key(const std::string &jwk) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = jwk;
  }
  std::string key() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_;
  }
  int registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }
  // false: keyChange leaves the account's key as it is.
  void set_apply(bool apply) {
    std::lock_guard<std::mutex> lock(mutex_);
    apply_ = apply;
  }
  // The answer once the change is made (or not); nullopt: 200 as usual.
  std::function<std::optional<AcmeReply>()> after_change;

 private:
  std::string base_;
  mutable std::mutex mutex_;
  std::string key_;
  int registrations_ = 0;
  bool apply_ = true;
};

// Holds a route's answer until released, also when the test ends early.
class Gate {
 public:
  ~Gate() { open(); }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class KeyRolloverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok());
    storage = dir.file("state");
    ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    rebaseline();
  }
  void TearDown() override { quivarel::set_io_timeout_ms(0); }
  std::string config() const { return fake.config(storage); }
  // The key in use now is the one the account has.
  void rebaseline() {
    old_jwk = quivarel::g.jwk;
    old_pem = qvtest::read_file(storage + "/account.key");
    book.set_key(old_jwk);
  }
  // Names beginning with account.key, sorted.
  std::vector<std::string> key_names() const {
    std::vector<std::string> out;
    for (const std::string &n : qvtest::names_in(storage))
      if (n.rfind("account.key", 0) == 0) out.push_back(n);
    return out;
  }
  bool old_key_kept() const {
    for (const std::string &n : key_names())
      if (qvtest::read_file(storage + "/" + n) == old_pem) return true;
    return false;
  }
  bool has(const std::string &name) const {
    struct stat st;
    return ::lstat((storage + "/" + name).c_str(), &st) == 0;
  }
  // A new client reaches the authority's account with the key it has.
  void expect_same_account_on_next_init() {
    ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
    EXPECT_FALSE(has("account.key.next"));
    ASSERT_EQ(acme_find_account(), 0) << acme_last_error();
    EXPECT_EQ(std::string(acme_account_url()), fake.base_url() + "/acct/1");
    EXPECT_EQ(book.registrations(), 0);
    EXPECT_TRUE(old_key_kept());
  }

  qvtest::SleepRecorder sleeps;
  qvtest::FakeAuthority fake;
  AccountBook book{fake};
  qvtest::TempDir dir;
  std::string storage;
  std::string old_jwk;
  std::string old_pem;
};

// Answers that do not say whether the change was made. When the authority
// made it, the library learns so and completes it; when it did not, the
// account keeps its key and the new one is dropped. Either way nothing is
// registered, and the old key stays on disk.
TEST_F(KeyRolloverTest, AnAnswerThatSaysNothingIsSettledByAskingTheAuthority) {
  enum Kind { kDropped, kServerError, kTimedOut };
  struct Case {
    const char *name;
    Kind kind;
    bool applied;
    const char *message;  // a part of the error, "" when the call succeeds
  };
  const Case cases[] = {
      {"connection dropped, applied", kDropped, true, ""},
      {"connection dropped, not applied", kDropped, false,
       "the authority confirms the account still has its old key: nothing changed"},
      {"HTTP 500, applied", kServerError, true, ""},
      {"HTTP 500, not applied", kServerError, false,
       "keyChange failed (keyChange HTTP 500: {\"type\":\"urn:ietf:params:acme:error:serverInternal\"})"},
      {"timed out, applied", kTimedOut, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebaseline();
    book.set_apply(c.applied);
    auto gate = std::make_shared<Gate>();
    fake.server().set_fault_picker([&c](const std::string &raw) {
      return c.kind == kDropped && raw.find("/key-change") != std::string::npos
                 ? TlsTestServer::Misbehaviour::kCloseMidHeaders
                 : TlsTestServer::Misbehaviour::kNone;
    });
    book.after_change = [&c, gate]() -> std::optional<AcmeReply> {
      if (c.kind == kServerError)
        return AcmeReply{500, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}"};
      if (c.kind == kTimedOut) gate->wait();
      return std::nullopt;
    };
    if (c.kind == kTimedOut) quivarel::set_io_timeout_ms(300);
    const int rc = acme_account_key_rollover();
    gate->open();
    quivarel::set_io_timeout_ms(0);
    fake.server().set_fault_picker(nullptr);
    if (!*c.message) {
      EXPECT_EQ(rc, 0) << acme_last_error();
      EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
      EXPECT_NE(book.key(), old_jwk);
      EXPECT_NE(qvtest::read_file(storage + "/account.key"), old_pem);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(std::string(acme_last_error()).find(c.message), std::string::npos) << acme_last_error();
      EXPECT_EQ(book.key(), old_jwk);
      EXPECT_EQ(qvtest::read_file(storage + "/account.key"), old_pem);
    }
    EXPECT_FALSE(has("account.key.next"));
    EXPECT_TRUE(old_key_kept());
    expect_same_account_on_next_init();
  }
}

// A cancel (or an authority that cannot be asked) leaves both keys: the call
// fails saying so, and the next acme_init settles the change.
TEST_F(KeyRolloverTest, WhenTheAuthorityCannotBeAskedBothKeysStayForTheNextInit) {
  auto gate = std::make_shared<Gate>();
  book.after_change = [gate]() -> std::optional<AcmeReply> {
    acme_cancel();
    gate->wait();
    return std::nullopt;
  };
  EXPECT_EQ(acme_account_key_rollover(), -1);
  gate->open();
  const std::string error = acme_last_error();
  EXPECT_NE(error.find("which key the account has is not known"), std::string::npos) << error;
  EXPECT_NE(error.find("are both kept"), std::string::npos) << error;
  EXPECT_NE(book.key(), old_jwk);  // the authority made the change
  EXPECT_EQ(qvtest::read_file(storage + "/account.key"), old_pem);
  ASSERT_TRUE(has("account.key.next"));
  book.after_change = nullptr;
  expect_same_account_on_next_init();
  EXPECT_NE(qvtest::read_file(storage + "/account.key"), old_pem);
}

// A new key left beside account.key by an earlier process: acme_init asks
// which key the account has before it uses either.
TEST_F(KeyRolloverTest, AnUnfinishedChangeIsSettledByTheNextInit) {
  enum Holder { kNewKey, kOldKey, kNeither, kUnanswered };
  struct Case {
    const char *name;
    Holder holder;
    const char *message;  // a part of acme_init's error, "" when it succeeds
  };
  const Case cases[] = {
      {"the authority has the new key", kNewKey, ""},
      {"the authority has the old key", kOldKey, ""},
      {"neither is an account's key", kNeither, "neither"},
      {"the authority does not say", kUnanswered, "which key the account has is not known"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The new key: one made by a client of another storage directory.
    const std::string other = dir.file(std::string("other-") + std::to_string(c.holder));
    ASSERT_EQ(acme_init(fake.config(other).c_str()), 0) << acme_last_error();
    const std::string new_jwk = quivarel::g.jwk;
    const std::string new_pem = qvtest::read_file(other + "/account.key");
    qvtest::write_file(storage + "/account.key.next", new_pem);
    ASSERT_EQ(chmod((storage + "/account.key.next").c_str(), 0600), 0);
    book.set_key(c.holder == kNewKey ? new_jwk : c.holder == kNeither ? "{}" : old_jwk);
    auto unanswered = std::make_shared<std::atomic<bool>>(c.holder == kUnanswered);
    fake.on("/acct", [unanswered](const AcmeRequest &req) -> std::optional<AcmeReply> {
      if (!*unanswered || req.path != "/acct") return std::nullopt;
      return AcmeReply{503, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}"};
    });

    const int rc = acme_init(config().c_str());
    EXPECT_EQ(book.registrations(), 0);
    if (*c.message) {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(std::string(acme_last_error()).find(c.message), std::string::npos) << acme_last_error();
      EXPECT_NE(std::string(acme_last_error()).find("both"), std::string::npos) << acme_last_error();
      EXPECT_EQ(qvtest::read_file(storage + "/account.key"), old_pem);
      EXPECT_EQ(qvtest::read_file(storage + "/account.key.next"), new_pem);
      // Once the authority tells, the next init goes on.
      *unanswered = false;
      book.set_key(old_jwk);
      ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();
    } else {
      ASSERT_EQ(rc, 0) << acme_last_error();
    }
    EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
    EXPECT_EQ(qvtest::read_file(storage + "/account.key"), c.holder == kNewKey ? new_pem : old_pem);
    EXPECT_FALSE(has("account.key.next"));
    EXPECT_TRUE(old_key_kept());
    // The account is known from the settling: no further lookup.
    fake.clear_requests();
    ASSERT_EQ(acme_find_account(), 0) << acme_last_error();
    EXPECT_EQ(std::string(acme_account_url()), fake.base_url() + "/acct/1");
    EXPECT_TRUE(fake.requests_to("/acct").empty());
    EXPECT_EQ(book.registrations(), 0);
    rebaseline();
  }
}

// A configured account_key that is a symbolic link to a shared file: the
// shared file gets the new key, the link stays, and the pending key and the
// old one's copy live beside the shared file.
TEST_F(KeyRolloverTest, ThroughASymbolicLinkTheSharedFileIsReplaced) {
  const std::string shared = dir.file("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  const std::string target = shared + "/real.pem";
  const std::string link = dir.file("account-link.pem");
  qvtest::write_file(target, old_pem);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string linked = fake.config(storage, ",\"account_key\":\"" + link + "\"");
  ASSERT_EQ(acme_init(linked.c_str()), 0) << acme_last_error();
  ASSERT_EQ(std::string(quivarel::g.jwk), old_jwk);

  ASSERT_EQ(acme_account_key_rollover(), 0) << acme_last_error();
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char to[4096] = {};
  ASSERT_GT(readlink(link.c_str(), to, sizeof to - 1), 0);
  EXPECT_EQ(std::string(to), target);
  EXPECT_NE(qvtest::read_file(target), old_pem);
  EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
  std::vector<std::string> beside = qvtest::names_in(shared);
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_EQ(beside[0], "real.pem");
  EXPECT_EQ(beside[1].rfind("real.pem.replaced-", 0), 0u) << beside[1];
  EXPECT_EQ(qvtest::read_file(shared + "/" + beside[1]), old_pem);

  // A change left open through the link is found beside the shared file.
  const std::string second_pem = qvtest::read_file(target);
  auto gate = std::make_shared<Gate>();
  book.after_change = [gate]() -> std::optional<AcmeReply> {
    acme_cancel();
    gate->wait();
    return std::nullopt;
  };
  EXPECT_EQ(acme_account_key_rollover(), -1);
  gate->open();
  book.after_change = nullptr;
  EXPECT_TRUE(qvtest::names_in(shared).size() == 3u && qvtest::names_in(shared)[1] == "real.pem.next");
  ASSERT_EQ(acme_init(linked.c_str()), 0) << acme_last_error();
  EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(qvtest::read_file(target), second_pem);
  EXPECT_EQ(qvtest::names_in(shared).size(), 3u);  // real.pem and two replaced keys
  EXPECT_EQ(book.registrations(), 0);
}

// In the same process, an order after a change that could not be settled
// asks again before it registers anything, and goes on once it is told.
TEST_F(KeyRolloverTest, AnOrderAfterAnOpenChangeSettlesItFirst) {
  auto unanswered = std::make_shared<std::atomic<bool>>(false);
  fake.on("/acct", [unanswered](const AcmeRequest &req) -> std::optional<AcmeReply> {
    if (!*unanswered || req.path != "/acct") return std::nullopt;
    return AcmeReply{503, "{\"type\":\"urn:ietf:params:acme:error:serverInternal\"}"};
  });
  // The change is made, and the authority can be asked about it only later.
  book.after_change = [unanswered]() -> std::optional<AcmeReply> {
    *unanswered = true;
    return AcmeReply{502, "<html>bad gateway</html>"};
  };
  ASSERT_EQ(acme_init(config().c_str()), 0) << acme_last_error();  // the key is a stored one now
  EXPECT_EQ(acme_account_key_rollover(), -1);
  EXPECT_NE(std::string(acme_last_error()).find("are both kept"), std::string::npos) << acme_last_error();
  ASSERT_TRUE(has("account.key.next"));
  EXPECT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), -1);
  EXPECT_NE(std::string(acme_last_error()).find("an unfinished account key rollover: "), std::string::npos)
      << acme_last_error();
  EXPECT_EQ(book.registrations(), 0);
  EXPECT_TRUE(fake.requests_to("/order").empty());

  *unanswered = false;
  ASSERT_EQ(acme_order("{\"domains\":[\"a.test\"]}"), 0) << acme_last_error();
  EXPECT_EQ(book.registrations(), 0);
  EXPECT_NE(book.key(), old_jwk);
  EXPECT_EQ(std::string(quivarel::g.jwk), book.key());
  EXPECT_TRUE(qvtest::verify_es256(fake.requests_to("/order").at(0).jws, book.key()));
  EXPECT_FALSE(has("account.key.next"));
  EXPECT_TRUE(old_key_kept());
}

// Where a child process is killed: at a step of the library, or (kHeld)
// by the authority once it has made the change and before it answers.
constexpr int kHeld = 100;
constexpr int kNowhere = 0;
int g_kill_at = kNowhere;
void kill_here(quivarel::KeyChangeStep step) {
  if (static_cast<int>(step) == g_kill_at) raise(SIGKILL);
}

// A child that runs body with the hook set to end it at kill_at; its wait status.
int run_child(int kill_at, const std::function<int()> &body, std::atomic<pid_t> &pid) {
  const pid_t child = fork();
  if (child == 0) {
    g_kill_at = kill_at;
    quivarel::g_key_change_hook = kill_here;
    _exit(body() == 0 ? 0 : 1);
  }
  pid = child;
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  pid = 0;
  return status;
}

// A process killed anywhere in a rollover, or in the settling of one that
// the next process does: the process after it uses the key the authority
// has, for the same account, without registering one, and the old key is
// still on disk.
TEST_F(KeyRolloverTest, AProcessKilledAtAnyStepLosesNoAccount) {
  using Step = quivarel::KeyChangeStep;
  struct Case {
    const char *name;
    int rollover_killed_at;
    int settle_killed_at;  // kNowhere: no second process
    bool changed;          // whether the authority has the new key in the end
  };
  const Case cases[] = {
      {"new key stored, nothing sent", static_cast<int>(Step::kNextStored), kNowhere, false},
      {"change made, answer never read", kHeld, kNowhere, true},
      {"acceptance read", static_cast<int>(Step::kAnswered), kNowhere, true},
      {"old key set aside", static_cast<int>(Step::kOldKeptAside), kNowhere, true},
      {"new key in place", static_cast<int>(Step::kNewInPlace), kNowhere, true},
      {"settling killed after setting the old key aside", kHeld, static_cast<int>(Step::kOldKeptAside), true},
      {"settling killed after putting the new key in place", kHeld, static_cast<int>(Step::kNewInPlace),
       true},
  };
  std::atomic<pid_t> child{0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebaseline();
    book.after_change = [&child, &c]() -> std::optional<AcmeReply> {
      if (c.rollover_killed_at != kHeld) return std::nullopt;
      while (child.load() == 0) std::this_thread::yield();
      kill(child.load(), SIGKILL);
      return std::nullopt;
    };
    const std::string cfg = config();
    int status = run_child(c.rollover_killed_at, [&cfg] {
      return acme_init(cfg.c_str()) == 0 ? acme_account_key_rollover() : -1;
    }, child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    book.after_change = nullptr;
    EXPECT_TRUE(old_key_kept());
    if (c.settle_killed_at != kNowhere) {
      ASSERT_TRUE(has("account.key.next"));
      status = run_child(c.settle_killed_at, [&cfg] { return acme_init(cfg.c_str()); }, child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      EXPECT_TRUE(old_key_kept());
    }
    EXPECT_EQ(book.key() != old_jwk, c.changed);
    expect_same_account_on_next_init();
    EXPECT_EQ(qvtest::read_file(storage + "/account.key") != old_pem, c.changed);
  }
}

}  // namespace
