// Small helpers of the application shell.
#pragma once

#include <string>
#include <vector>

namespace app {

// The program's version, as the crash reporter, the help text and the configuration page report it.
inline constexpr const char* kProgramVersion = "2023.4.1";

// The roaming application-data folder, then "/Corvaltine/", then `name`.
std::string app_data_path(const std::string& name);


}  // namespace app
