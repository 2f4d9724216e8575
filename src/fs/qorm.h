// The drive's file-system object: one per process, created first thing by main and never destroyed.
//
// It holds the raw launch arguments, the drive options built from them, and (once the drive is built)
// the drive's long-lived objects. Not synchronised: main fills `args` and `options` on the first thread
// before any other thread starts; afterwards `options` is only read.
#pragma once

#include <map>
#include <string>
#include <vector>

class Qorm {
 public:
  Qorm() = default;
  Qorm(const Qorm&) = delete;
  Qorm& operator=(const Qorm&) = delete;

  // Fills `options` from `args`: every "key=value" (split at the first "="; the key may be empty, the
  // value may hold further "=") sets the key, the last occurrence winning; strings without "=" are
  // skipped. Each accepted argument is echoed on standard error, with secret values masked.
  void parse_options();

  // Builds the drive: database, connection of the option "type", parent channel, working copy.
  // Returns 0 when the drive is built. No drive type can be built in this version yet: it logs that
  // the type is not available and returns -1, and main ends the process with 0.
  int init();

  int sync_drive = 0;                      // set by main in the sync mode: no mount, no root pull
  std::vector<std::string> args;           // the launch arguments main hands over
  std::map<std::string, std::string> options;  // the drive options
};

// True for option keys whose values must never be echoed or logged: "password" and any key that
// names a token, a secret, a passphrase or an authorization code (case-insensitive).
bool is_secret_option(const std::string& key);

// "key=value" as it may be shown: the value replaced by "***" when the key is secret and the value
// is not empty. Leading "-" or "/" of the key are ignored for the test.
std::string masked_argument(const std::string& argument);
