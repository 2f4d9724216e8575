// Shared pieces of the HTTP transport tests: a minimal concrete HTTPConnection, and a TLS fake with the
// routes the tests use, trusted through the transport seam while the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/http_connection.h"
#include "core/transport.h"
#include "fakes/fake_service.h"

namespace http_test {

// The account "/basic" and "/digest" accept.
inline constexpr char kUser[] = "alice";
inline constexpr char kPassword[] = "s3cret pass";

// HTTPConnection with every storage operation a plain failure: only the transport is under test.
class TestConnection : public HTTPConnection {
 public:
  explicit TestConnection(int32_t kind = AUTH_NONE, bool already_authorized = true) {
    auth_type = kind;
    if (already_authorized) {
      authorized = 1;
      started = true;
      proxy_queried = 1;
    }
  }
  ConnectionResult listdir(std::string, std::string, std::vector<RepoObject>&) override { return ConnectionResultError(); }
  ConnectionResult download(std::string, std::string, char*, int64_t, int64_t, int64_t, int64_t*) override {
    return ConnectionResultError();
  }
  void close_handle(std::string) override {}
  ConnectionResult mkdir(std::string, std::string, int32_t) override { return ConnectionResultError(); }
  ConnectionResult upload(std::string, std::string, std::string, std::shared_ptr<CacheFD>, bool*) override {
    return ConnectionResultError();
  }
  ConnectionResult rename(std::string, std::string, std::string, std::string, std::string, bool) override {
    return ConnectionResultError();
  }
  ConnectionResult remove(std::string, std::string, bool) override { return ConnectionResultError(); }
};

// Adds the routes of the transport tests to `fake`: "/status/N" answers N with a small JSON body,
// "/headers" repeats a header, "/big/N" sends N bytes, "/basic" and "/digest" want kUser/kPassword,
// "/ntlm" and "/negotiate" always refuse with those schemes, "/echo..." answers 200 "ok" to any method.
void add_test_routes(fakes::FakeService& fake);

// Reply limits in force while it lives; the earlier ones again afterwards.
class ScopedReplyLimits {
 public:
  explicit ScopedReplyLimits(const ReplyLimits& limits) : before_(reply_limits()) { set_reply_limits(limits); }
  ~ScopedReplyLimits() { set_reply_limits(before_); }
  ScopedReplyLimits(const ScopedReplyLimits&) = delete;
  ScopedReplyLimits& operator=(const ScopedReplyLimits&) = delete;

 private:
  const ReplyLimits before_;
};

// Limits small enough for a test to reach: 1 MiB kept, 1 KiB of a refusal, a stall of 1 s.
inline ReplyLimits small_reply_limits() {
  ReplyLimits limits;
  limits.body_bytes = 1 << 20;
  limits.error_body_bytes = 1024;
  limits.stall_seconds = 1;
  return limits;
}

class HttpFixture : public ::testing::Test {
 protected:
  // A TLS fake that also answers for "api.example.test:443" (and holds a certificate for
  // "kms.us-east-1.amazonaws.com").
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<fakes::FakeService> fake;
};

}  // namespace http_test
