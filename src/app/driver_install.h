// The driver installation check ("tarnsetup=true"): asks the driver library whether the kernel driver is
// installed in a recent enough version and, when it is not, runs the maker's installer, "tarnsetup.exe"
// beside the program, and waits for it. When the controlling application has gone meanwhile, it is
// started again afterwards. Runs once, on the first thread, before any other thread exists.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace app {

// The check. It acts only when the options hold the keys "qorm" and "tarnsetup" (values do not matter),
// and never when they hold "qorm" and "tarnupdate". A status that cannot be read is logged and nothing
// is started. 0, or -1 when the program's own path cannot be read.
int ensure_driver_installed(std::map<std::string, std::string> options);

// Whether a driver at `version` (major << 16 | minor) is recent enough: 6.1 or later.
bool driver_recent_enough(uint32_t version);

}  // namespace app
