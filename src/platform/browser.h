// Opening an address in the user's web browser.
//
// The command is $CORVALTINE_BROWSER when set ("none" opens nothing), else xdg-open; it gets the
// address as its only argument, without a shell. Thread-safe.
#pragma once

#include <string>

namespace platform {

// Starts the browser command on `url` and does not wait for it. False when nothing was started
// (also for "none"); a browser that cannot be started is no error for the caller.
bool open_in_browser(const std::string& url);

}  // namespace platform
