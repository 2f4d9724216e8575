// The program's entry, callable from tests: `main()` in main.cpp only forwards to it.
//
// It configures logging, sorts the arguments, registers the crash reporter, builds the drive options and
// picks the mode: the driver installation check ("tarnsetup=true"), the named options of the sync mode
// ("--bramblesync"), a network share (type "smb"), or mounting the drive. Runs once, on the first thread.
#pragma once

// Set when an argument equals "--bramblesync" (and again from the named option "bramblesync").
extern bool sync_mode;

namespace app {

// The process's exit code: 0 for every orderly end, -1 for an unknown or malformed named option.
int qorm_main(int argc, char** argv);

}  // namespace app
