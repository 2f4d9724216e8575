// OAuth2 for HTTP connections: the access token kept until it expires, refreshed at the token endpoint,
// or taken from the controlling application; the authorization-code exchange; the token lines to the
// controlling application.
//
// Only a real refusal of the refresh token (a 4xx answer without a token) marks the tokens "invalid";
// an unavailable service (5xx, 429, a page that is not JSON) is an error that `ensure_authorization`
// retries, and the tokens stay as they were.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/parent_channel.h"
#include "core/helpers.h"
#include "core/http_connection.h"
#include "core/log.h"
#include "core/transport.h"
#include "platform/clock.h"

namespace {

constexpr char kInvalid[] = "invalid";
constexpr int kTokenExpiryMargin = 120;

// A token endpoint's reply, at most `limit` bytes (a longer one ends the transfer failed).
struct TokenBody {
  std::string text;
  size_t limit = 0;
};

size_t append_token_body(char* data, size_t size, size_t count, void* body_ptr) {
  auto* body = static_cast<TokenBody*>(body_ptr);
  const size_t n = size * count;
  if (n > body->limit - std::min(body->limit, body->text.size())) return 0;
  body->text.append(data, n);
  return n;
}

// A form value, percent-encoded so that "+", "&", "=" and "%" in tokens and secrets arrive intact.
std::string form_value(const std::string& value) {
  char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

struct TokenReply {
  long status = 0;  // 0: no reply
  std::string body;
};

// POSTs a form on an easy handle of its own (TLS verified; the transport seam applies).
TokenReply post_form(const std::string& url, const std::string& form, const std::string* proxy) {
  TokenReply reply;
  CURL* h = curl_easy_init();
  if (h == nullptr) return reply;
  apply_transport_settings(h);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, form.c_str());
  // Bounded as every reply kept in memory is: in size, and in how long it may stall.
  const ReplyLimits limits = reply_limits();
  TokenBody body;
  body.limit = static_cast<size_t>(std::max<int64_t>(limits.body_bytes, 0));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_token_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds);
  if (proxy != nullptr) curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  const CURLcode rc = curl_easy_perform(h);
  reply.body = std::move(body.text);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    core::http_log()->info("Token endpoint answered %v", reply.status);
  } else {
    core::http_log()->info("Curl request failure with code: %v", static_cast<int>(rc));
    reply.body.clear();
  }
  curl_easy_cleanup(h);
  return reply;
}

// "expires_in" as a number, or as text of leading digits (a text without digits throws).
int64_t expires_in_of(const nlohmann::json& value) {
  if (value.is_number()) return value.get<int64_t>();
  if (!value.is_string()) return 0;
  const std::string& text = value.get_ref<const std::string&>();
  size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  if (at == text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) {
    throw std::invalid_argument("expires_in without digits: " + text);
  }
  int64_t n = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) n = n * 10 + (text[at] - '0');
  return n;
}

}  // namespace

std::string HTTPConnection::exchange_code(const std::string& body) {
  std::string url;
  std::string form = body;
  {
    std::lock_guard lock(credentials_mutex);
    if (token_url.empty() && value_or_empty(options, "type") == "dropbox") token_url = exchange_url;
    url = token_url;
    if (form.empty()) {
      form = "client_id=" + form_value(client_id);
      if (!client_secret.empty()) form += "&client_secret=" + form_value(client_secret);
      form += "&redirect_uri=" + form_value(redirect_uri);
      form += "&grant_type=authorization_code&code=" + form_value(value_or_empty(options, "authorizationCode"));
    }
  }
  return post_form(url, form, nullptr).body;
}

void HTTPConnection::ensure_authorization_oauth2() {
  auto fail = [this] {
    if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_OAUTHFAILURE");
    std::lock_guard lock(credentials_mutex);
    options["authorizationCode"] = "";
  };
  // The prompt writes these options: they exist before it runs, so that it only changes values that
  // request threads never read.
  auto prompt = [this] {
    {
      std::lock_guard lock(credentials_mutex);
      for (const char* key : {"username", "host", "password"}) options.try_emplace(key);
    }
    return prompt_credentials();
  };

  std::string url;
  std::string code;
  {
    std::lock_guard lock(credentials_mutex);
    // 1. A token that is still good.
    if (!access_token.empty() &&
        ((token_url.empty() && access_token != kInvalid) || platform::unix_now() < token_expiry)) {
      return;
    }
    url = token_url;
    code = value_or_empty(options, "authorizationCode");
  }

  TokenReply reply;
  if (!code.empty()) {
    // 2. A pending authorization code is exchanged once; its reply is taken like a refresh's.
    reply.body = exchange_code("");
    if (reply.body.empty()) return;  // no answer: the code is still unused, try again next time
    reply.status = 200;
    {
      std::lock_guard lock(credentials_mutex);
      options["authorizationCode"] = "";
    }
  } else if (url.empty()) {
    // 3. No token endpoint: the controlling application holds the access token.
    const std::string answer = prompt();
    if (answer.empty() || answer == kInvalid) {
      {
        std::lock_guard lock(credentials_mutex);
        access_token = kInvalid;
      }
      notify_access_token(kInvalid);
      fail();
      return;
    }
    {
      std::lock_guard lock(credentials_mutex);
      access_token = answer;
    }
    notify_access_token(answer);
    ++login_generation;
    authorized = 1;
    return;
  } else {
    // 4. Settle the refresh token.
    bool ask = false;
    {
      std::lock_guard lock(credentials_mutex);
      ask = refresh_token.empty() || access_token == kInvalid || refresh_token == kInvalid;
    }
    if (ask) {
      const std::string answer = prompt();
      std::lock_guard lock(credentials_mutex);
      refresh_token = answer;
    }
    bool unusable = false;
    {
      std::lock_guard lock(credentials_mutex);
      unusable = refresh_token.empty() || refresh_token == kInvalid;
    }
    if (unusable) {
      fail();
      return;
    }
    // 5. The refresh.
    std::string form;
    std::string proxy;
    bool has_proxy = false;
    {
      std::lock_guard lock(credentials_mutex);
      if (auto it = options.find("proxy"); it != options.end()) {
        has_proxy = true;
        proxy = it->second;
      }
      form = "client_id=" + form_value(client_id);
      if (!client_secret.empty()) form += "&client_secret=" + form_value(client_secret);
      form += "&refresh_token=" + form_value(refresh_token);
      if (!scope.empty()) form += "&scope=" + form_value(scope);
      if (!account_name.empty()) {
        if (account_name == "oauth") account_name = value_or_empty(options, "username");
        form += "&resource=" + form_value(account_name);
      }
      form += "&grant_type=refresh_token";
    }
    if (has_proxy) core::http_log()->info("Using proxy: %v", proxy);
    reply = post_form(url, form, has_proxy ? &proxy : nullptr);
    // 6. No answer: nothing changes; the next call tries again.
    if (reply.body.empty()) {
      if (reply.status >= 500 || reply.status == 429) {
        throw std::runtime_error("token endpoint answered " + std::to_string(reply.status));
      }
      return;
    }
  }

  // 7. The reply.
  nlohmann::json json = nlohmann::json::parse(reply.body);  // a page that is not JSON throws: retried
  if (json.is_object() && json.contains("access_token")) {
    const std::string token = json.at("access_token").get<std::string>();
    int64_t expires = -1;
    if (json.contains("expires_in")) expires = expires_in_of(json["expires_in"]);
    std::string new_refresh;
    const bool has_refresh = json.contains("refresh_token");
    if (has_refresh) new_refresh = json.at("refresh_token").get<std::string>();
    {
      std::lock_guard lock(credentials_mutex);
      access_token = token;
      if (expires >= 0) token_expiry = static_cast<int32_t>(platform::unix_now() + expires - kTokenExpiryMargin);
      if (has_refresh) refresh_token = new_refresh;
    }
    ++login_generation;
    authorized = 1;
    notify_access_token(token);
    if (has_refresh) notify_refresh_token(new_refresh);
    return;
  }
  if (reply.status >= 400 && reply.status < 500 && reply.status != 429) {
    // The service refused the grant: the tokens are no good and the user must sign in again.
    core::http_log()->info("Token refused (%v): %v", reply.status, reply.body);
    fail();
    {
      std::lock_guard lock(credentials_mutex);
      access_token = kInvalid;
      refresh_token = kInvalid;
    }
    return;
  }
  throw std::runtime_error("token endpoint answered " + std::to_string(reply.status) + " without a token");
}
