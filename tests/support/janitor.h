// The clean-up that outlives a test program: a small process, started with the program's private
// temporary root, that waits for the program to end (however it ends: normally, by a failed check that
// aborts, by a crash, killed) and then removes what the program may have left: processes that still
// name the root in their command line or environment (servers, drives), FUSE mounts below it, and the
// root itself.
#pragma once

#include <string>

namespace testing_support {

// Starts the janitor for `root`. Call once, while the program has no other threads.
void start_janitor(const std::string& root);

}  // namespace testing_support
