#include "connections/cloud_calls.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "core/parent_channel.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

// Longest "Retry-After" obeyed; a longer one ends the call with the rate-limited code.
constexpr long kPushbackMaxWait = 30;

}  // namespace

std::string response_header(const HTTPConnectionResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

int32_t now_seconds() { return static_cast<int32_t>(platform::unix_now()); }

void authorize_checking_start(HTTPConnection& connection, bool& start_checked, const char* service,
                              const std::function<void()>& check) {
  std::lock_guard lock(connection.auth_mutex);
  if (connection.started.load() || start_checked) {
    connection.HTTPConnection::ensure_authorization();
    return;
  }
  start_checked = true;
  try {
    connection.HTTPConnection::ensure_authorization();
  } catch (const std::exception& e) {
    core::http_log()->info("%v sign-in failed: %v", service, e.what());
  }
  check();
}

HTTPConnectionResponse call_with_pushback(HTTPConnection& connection, const HTTPConnectionRequest& request,
                                          int interactive, int attempts, const char* service) {
  for (int attempt = 1;; ++attempt) {
    // A request runs once: each attempt is a copy on a handle of its own.
    HTTPConnectionRequest sent = request;
    sent.lease = std::make_shared<CurlLease>();
    HTTPConnectionResponse response = connection._perform(std::move(sent), 1, interactive);
    if (response.code != 429 || attempt >= attempts) return response;
    const std::string wait_text = response_header(response, "Retry-After");
    char* end = nullptr;
    const long wait = std::strtol(wait_text.c_str(), &end, 10);
    const bool has_wait = end != wait_text.c_str() && wait >= 0;
    if (has_wait && wait > kPushbackMaxWait) return response;
    core::http_log()->info("%v %v answered 429, try #%v", service, request.url, attempt + 1);
    if (has_wait) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      connection.back_off(static_cast<unsigned>(attempt - 1));
    }
  }
}
