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

}  // namespace
