// Turning a request to end the process (SIGTERM, SIGINT, SIGHUP) into an orderly stop.
#pragma once

#include <functional>

namespace platform {

// Holds those signals back from now on and calls `stop` once, on a thread of its own, when one of them
// arrives. Call it before starting any thread that must not take them (threads started later inherit
// the hold). A second signal after the first ends the process with the signal's default action.
void on_termination_request(std::function<void()> stop);

}  // namespace platform
