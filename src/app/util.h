// Small helpers of the application shell.
#pragma once

#include <string>
#include <vector>

namespace app {

// The roaming application-data folder, then "/Corvaltine/", then `name`.
std::string app_data_path(const std::string& name);


}  // namespace app
