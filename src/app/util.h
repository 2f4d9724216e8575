// Small helpers of the application shell.
#pragma once

#include <string>
#include <vector>

namespace app {

// The roaming application-data folder, then "/Corvaltine/", then `name`.
std::string app_data_path(const std::string& name);

// Splits `text` at each `delimiter` the way a line reader reads lines: adjacent delimiters give an
// empty piece, a trailing delimiter adds none, and an empty text gives no pieces.
std::vector<std::string> split(const std::string& text, char delimiter);

}  // namespace app
