// The favourites file of the named options: "corvaltine.favorites.js" in the roaming application-data
// folder, one JSON array of drive entries. Read-only here.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace app {

using OptionMap = std::map<std::string, std::string>;

// The file's path: app_data_path("corvaltine.favorites.js").
std::string favorites_path();

// The file's drive entries. A file that is missing, cannot be read, is not valid JSON or is not an
// array counts as an empty list (the last two are logged); elements that are not objects are dropped.
std::vector<nlohmann::json> read_favorites(const std::string& path);

// Prints the drive table: a "Name"/"Drive Type" header, then each entry's "name" and "type".
void print_favorites(const std::vector<nlohmann::json>& entries, std::ostream& out);

// The entry whose "name" equals `name` (the last one when several do), or nullptr.
const nlohmann::json* find_favorite(const std::vector<nlohmann::json>& entries, const std::string& name);

// Turns a favourites entry into drive options and mount arguments: fills both the local options copy
// and the drive's own options (`qorm_options`) and appends to `mount_args`. `sync_writes` is the named
// option "sync". Returns false, changing nothing, when the entry has no "id" to mount by.
bool apply_favorite(const nlohmann::json& entry, const std::string& favorites_file, bool sync_writes,
                    OptionMap& local, OptionMap& qorm_options, std::vector<std::string>& mount_args);

}  // namespace app
