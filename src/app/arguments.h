// How the launch arguments are sorted before the drive options are built.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace app {

struct ArgumentScan {
  std::vector<std::string> args;        // for the drive options (key=value and "/..." arguments)
  std::vector<std::string> mount_args;  // for the mount routine; entry 0 is the program path
  bool sync_mode = false;               // "--bramblesync" was given
  bool install_check = false;           // "tarnsetup=true" was given
  bool qorm_request = false;            // "qorm=true" was given
};

// Sorts argv[1..argc-1]: "/x" goes to both lists; "-NSDocumentRevisionsDebugMode" to neither;
// otherwise anything not starting with "-" goes to `args`, "-x" to `mount_args`, "--x" to neither.
// Each argument is first echoed on `echo` on a line of its own, secret values masked.
// The echo is kept to one line so that an argument cannot pass for a line to the controlling application.
ArgumentScan scan_arguments(int argc, char** argv, std::ostream& echo);

// Blanks the values of the secret arguments ("authorizationCode=", passwords, tokens: those the echo
// masks) in `argv` itself, which every account of the machine can read in /proc/<pid>/cmdline for as
// long as the process runs. Read the arguments before.
void blank_secret_arguments(int argc, char** argv);

}  // namespace app
