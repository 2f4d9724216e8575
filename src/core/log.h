// Logging for every subsystem: easylogging++ with the loggers "http", "info" and "json".
// Include this header rather than easylogging++.h so that the build's settings apply everywhere.
//
// Records go to standard output only, one JSON object per line, interleaved with the lines to the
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

// The loggers every subsystem writes to (registered on first use if `configure_logging` has not run yet).
el::Logger* http_log();
el::Logger* info_log();

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped.
std::string json_text(const std::string& text);
// A finished record whose message (`message`, the text before its closing `"}`) is escaped as JSON
// text, so that every record is one valid JSON object whatever the message holds.
std::string json_record(const std::string& record, const std::string& message);

// The one-line form of a finished record: every CR or LF but a final LF becomes "\r" or "\n" escaped.
std::string one_line_record(const std::string& record);

}  // namespace core
