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

bool ConnectionResult::refused() const {
  if (code != RESULT_SUCCESS && reply >= 500 && reply <= 599) return true;
  if (code == RESULT_FORBIDDEN || code == RESULT_LOCKED) return true;
  if (code != RESULT_FAILURE && code != RESULT_CONFLICT) return false;
  // 408 (request time-out), 425 (too early) and 429 (too many requests) ask for a later try.
  return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}
