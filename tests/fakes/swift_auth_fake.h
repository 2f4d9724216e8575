// Small stand-ins for the two Swift token services that cannot run here, in front of the real Swift proxy
// of `SwiftServer`: each login is checked by a v1.0 login at that proxy, and what they hand out are the
// proxy's own storage URL and tempauth token, so every data request reaches real Swift.
//
// - Keystone v2: POST /v2.0/tokens with "passwordCredentials" + "tenantName" (the Swift user is
//   "<tenant>:<username>") or Rackspace's "RAX-KSKEY:apiKeyCredentials" (the username is the Swift user).
//   The catalogue has one "object-store" service with an endpoint in each of `regions`.
// - hubiC: POST /oauth/token/ (grant_type=refresh_token, refresh token `kHubicRefreshToken`) gives an
//   access token; GET /1.0/account/credentials with it gives {"token", "endpoint", "expires"} for the
//   Swift user `hubic_user`.
//
// The fake serves TLS under "api.hubic.com" and "identity.api.rackspacecloud.com" besides localhost.
// Thread-safe as `FakeService` is.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_service.h"
#include "servers/swift_server.h"

namespace fakes {

class SwiftAuthFake {
 public:
  static constexpr const char* kHubicRefreshToken = "hubic-refresh-token";

  explicit SwiftAuthFake(testing_support::SwiftServer& swift, std::vector<std::string> regions = {"RegionOne"});

  FakeService& service() { return service_; }
  // "https://localhost:PORT/v2.0".
  std::string keystone_url() const { return service_.url("/v2.0"); }

  std::string hubic_user = testing_support::SwiftServer::kS3AccessKey;
  std::string hubic_key = testing_support::SwiftServer::kS3SecretKey;
  std::atomic<int> logins{0};             // tokens handed out (Keystone and hubiC credentials)
  std::atomic<int> access_tokens{0};      // hubiC OAuth2 access tokens handed out

 private:
  testing_support::SwiftServer& swift_;
  std::vector<std::string> regions_;
  FakeService service_;
};

}  // namespace fakes
