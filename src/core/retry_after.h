// Reading a service's request to wait before it is asked again.
#pragma once

#include "core/http_connection.h"

// The seconds a reply's "Retry-After" header asks to wait (any case of the name), at most 2^20; -1 when
// it has none or the value is not a number of seconds.
int retry_after_seconds(const HTTPConnectionResponse& response);
