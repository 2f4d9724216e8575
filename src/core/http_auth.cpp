// Authorization of HTTP connections: the login of each kind (`ensure_authorization`) and the credentials
// put on each request (`authorize_request`).
#include <chrono>

#include "core/aws_sign.h"
#include "core/helpers.h"
#include "core/http_connection.h"
#include "core/log.h"
#include "core/prompts.h"
#include "platform/clock.h"

namespace {

constexpr int kLoginAttempts = 3;
// SHA-256 of "{}", the body of every Key Management Service request.
constexpr char kEmptyJsonSha256[] = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

void set_libcurl_auth(CURL* h, long scheme, const HTTPCredentials& c) {
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, scheme);
  curl_easy_setopt(h, CURLOPT_USERNAME, c.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, c.password.c_str());
}

std::string header_or_empty(const HTTPConnectionRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

// Version 4 for the S3 service; host and Accept take part in the signature and go again afterwards
// (libcurl sends the same values itself).
void sign_s3_v4(HTTPConnectionRequest& r, const HTTPCredentials& c, const std::string& host,
                const std::string& region) {
  r.headers["host"] = host;
  r.headers["Accept"] = "*/*";
  r.headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD";
  if (!c.aws_session_token.empty()) r.headers["x-amz-security-token"] = c.aws_session_token;
  aws_sign_v4(r, c.aws_access_key, c.aws_secret_key, "s3", region);
  r.headers.erase("host");
  r.headers.erase("Accept");
}

}  // namespace

void HTTPConnection::authorize_request(HTTPConnectionRequest& request) { authorize_request(request, credentials()); }

void HTTPConnection::authorize_request(HTTPConnectionRequest& r, const HTTPCredentials& c) {
  CURL* h = r.handle();
  switch (c.auth_type) {
    case AUTH_OAUTH2:
      if (!c.access_token.empty()) r.headers["Authorization"] = "Bearer " + c.access_token;
      return;
    case AUTH_SWIFT_V1:
    case AUTH_KEYSTONE:
    case AUTH_HUBIC:
      r.headers["X-Auth-Token"] = c.auth_token;
      return;
    case AUTH_B2:
      if (!r.headers.contains("Authorization")) {
        r.headers["Authorization"] = c.b2_account.at("authorizationToken").get<std::string>();
      }
      return;
    case AUTH_AWS_V2: {
      r.headers["host"] = UrlParts(r.url).host;
      r.headers["Accept"] = "*/*";
      aws_sign_v2(r, c.aws_access_key, c.aws_secret_key);
      r.headers.erase("host");
      r.headers.erase("Accept");
      return;
    }
    case AUTH_AWS_V4: {
      const std::string host = UrlParts(r.url).host;
      std::string region = "us-east-1";
      if (!c.region.empty()) region = c.region;
      if (r.headers.contains("x-amz-bucket-region")) region = r.headers["x-amz-bucket-region"];
      if (r.url.starts_with(kAwsKmsUrlPrefix)) {
        r.headers["host"] = host;
        r.headers.erase("Accept");
        r.headers.erase("Expect");
        if (auto it = r.headers.find("x-amz-bucket-region"); it != r.headers.end()) {
          region = it->second;
          r.headers.erase(it);
        }
        r.headers["x-amz-content-sha256"] = kEmptyJsonSha256;
        aws_sign_v4(r, c.aws_access_key, c.aws_secret_key, "kms", region);
        r.headers.erase("host");
        r.headers["Accept"] = "";
        return;
      }
      sign_s3_v4(r, c, host, region);
      return;
    }
    case AUTH_AWS_V4_FIXED_REGION: {
      std::string region = header_or_empty(r, "x-amz-bucket-region");
      if (!r.headers.contains("x-amz-bucket-region")) region = "us-east-1";
      sign_s3_v4(r, c, UrlParts(r.url).host, region);
      return;
    }
    case AUTH_BASIC: set_libcurl_auth(h, static_cast<long>(CURLAUTH_BASIC), c); return;
    case AUTH_DIGEST: set_libcurl_auth(h, static_cast<long>(CURLAUTH_DIGEST), c); return;
    case AUTH_NTLM: set_libcurl_auth(h, static_cast<long>(CURLAUTH_NTLM), c); return;
    case AUTH_ANY: set_libcurl_auth(h, static_cast<long>(CURLAUTH_ANY), c); return;
    case AUTH_NEGOTIATE:
      // libcurl's verbose output would print the request's credentials: it stays off.
      core::http_log()->info("doing negotiate");
      set_libcurl_auth(h, static_cast<long>(CURLAUTH_NEGOTIATE), c);
      return;
    case AUTH_NONE: set_libcurl_auth(h, static_cast<long>(CURLAUTH_NONE), c); return;
    default: throw -1;
  }
}

void HTTPConnection::ensure_authorization() {
  std::lock_guard auth_lock(auth_mutex);
  const bool was_authorized = authorized.load() != 0;
  if (proxy_queried == 0) {
    // The prompt blocks on the controlling application: ask on a copy, store the answer under the lock.
    OptionMap answered;
    {
      std::lock_guard lock(credentials_mutex);
      answered = options;
    }
    const std::string reply = prompt_proxy(answered);
    proxy_queried = 1;
    core::http_log()->info("%v", reply);
    if (auto it = answered.find("proxy"); it != answered.end()) {
      std::lock_guard lock(credentials_mutex);
      options["proxy"] = it->second;
    }
  }
  for (int attempt = 1;; ++attempt) {
    try {
      switch (auth_type.load()) {
        case AUTH_OAUTH2: ensure_authorization_oauth2(); break;
        case AUTH_SWIFT_V1: authorize_swift_v1(); break;
        case AUTH_KEYSTONE: authorize_keystone(); break;
        case AUTH_HUBIC: authorize_hubic(); break;
        case AUTH_B2: authorize_b2(); break;
        case AUTH_AWS_V2:
        case AUTH_AWS_V4:
        case AUTH_AWS_V4_FIXED_REGION:
        case AUTH_BASIC:
        case AUTH_DIGEST:
        case AUTH_NTLM:
        case AUTH_ANY:
        case AUTH_NEGOTIATE:
        case AUTH_NONE: authorized = 1; break;
        default: throw -1;
      }
      break;
    } catch (...) {
      if (attempt >= kLoginAttempts) throw;
      platform::sleep_for(std::chrono::seconds(attempt));
    }
  }
  if (!was_authorized && authorized.load() != 0) {
    platform::sleep_for(std::chrono::seconds(2));
    resolve_root();
    root_id();
    get_quota();
  }
  if (authorized.load() != 0) started = true;
}
