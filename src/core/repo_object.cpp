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
