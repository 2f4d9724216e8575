// Logging for every subsystem: easylogging++ with the loggers "http", "info" and "json".
// Include this header rather than easylogging++.h so that the build's settings apply everywhere.
//
// Records go to standard output only, one JSON-style object per line, interleaved with the lines to the
// controlling application. Thread-safe once `configure_logging` has run (call it first, from main).
#pragma once

#include <easylogging++.h>

#include <string>

namespace core {

// The built-in configuration text the loggers are configured from.
extern const char* const kLogConfiguration;

// Registers "http", "info" and "json" and configures every logger from `kLogConfiguration`. A record
// whose message holds a line break is still written as one line (the break is escaped), so a remote
// file name cannot forge a line to the controlling application. Safe to call more than once.
void configure_logging();

// The one-line form of a finished record: every CR or LF but a final LF becomes "\r" or "\n" escaped.
std::string one_line_record(const std::string& record);

}  // namespace core
