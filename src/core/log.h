// Logging for every subsystem: easylogging++ with the loggers "http", "info" and "json".
// Include this header rather than easylogging++.h so that the build's settings apply everywhere.
#pragma once

#include <easylogging++.h>
