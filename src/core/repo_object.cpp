#include "core/repo_object.h"

ResultCode result_code_for_status(int status) {
  switch (status) {
    case 403: return RESULT_FORBIDDEN;
    case 404: return RESULT_NOT_FOUND;
    case 409:
    case 412: return RESULT_CONFLICT;
    case 423: return RESULT_LOCKED;
    case 429: return RESULT_RATE_LIMITED;
    case 600: return RESULT_TRANSPORT;
    default: break;
  }
  if (status >= 500 && status <= 599) return RESULT_SERVER_ERROR;
  // Informational (1xx) and redirect statuses are not an outcome the callers can act on.
  if (status >= 200 && status < 300) return RESULT_SUCCESS;
  return RESULT_FAILURE;
}

bool ConnectionResult::server_full() const {
  if (code == RESULT_SUCCESS) return false;
  return no_space || status == 507 || reply == 452 || reply == 552;
}

bool ConnectionResult::refused() const {
  // A full server stays full until something is removed there.
  if (server_full()) return true;
  if (code != RESULT_SUCCESS && reply >= 500 && reply <= 599) return true;
  if (code == RESULT_FORBIDDEN || code == RESULT_LOCKED) return true;
  if (code != RESULT_FAILURE && code != RESULT_CONFLICT) return false;
  // 408 (request time-out), 425 (too early) and 429 (too many requests) ask for a later try.
  return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

std::string refusal_suffix(const ConnectionResult& result) {
  if (result.ok()) return std::string();
  if (result.server_full()) return " - server full";
  if (result.code == RESULT_LOCKED) return " - locked";
  if (result.code == RESULT_FORBIDDEN) return " - permission denied";
  return std::string();
}

std::string describe_failure(const ConnectionResult& result) {
  static const char* const kWords[] = {"failure",   "no reply",     "conflict",    "cancelled",   "not found",
                                       "locked",    "rate limited", "code 7",      "forbidden",   "server error",
                                       "success"};
  std::string line = result.status != 0 ? "HTTP " + std::to_string(result.status)
                     : result.reply != 0 ? "FTP reply " + std::to_string(result.reply)
                     : result.code >= 0 && result.code <= RESULT_SUCCESS ? kWords[result.code]
                                                                          : "code " + std::to_string(result.code);
  if (result.no_space) line += ", no space left";
  // A reply's body may be a whole HTML page: its first line is enough.
  std::string message = result.message.substr(0, result.message.find_first_of("\r\n"));
  if (!message.empty() && message != line) line += " " + message;
  return line;
}
