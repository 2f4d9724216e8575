#include "app/favorites.h"

#include <fstream>

#include "app/util.h"
#include "core/log.h"

namespace app {
namespace {

// A string member, or "" when it is absent or not a string.
std::string member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool has_string(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string();
}

std::string flag_member(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return (it != entry.end() && it->is_boolean() && it->get<bool>()) ? "true" : "false";
}

}  // namespace

std::string favorites_path() { return app_data_path("corvaltine.favorites.js"); }

std::vector<nlohmann::json> read_favorites(const std::string& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return entries;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) {
    CLOG(INFO, "info") << "Ignoring the favourites file " << path << ": not a JSON list of drives";
    return entries;
  }
  for (auto& e : doc) {
    if (e.is_object()) entries.push_back(std::move(e));
  }
  return entries;
}

void print_favorites(const std::vector<nlohmann::json>& entries, std::ostream& out) {
  // The layout of printf's "%-30s %-15s\n": left-aligned, padded, never cut.
  auto row = [&](const std::string& a, const std::string& b) {
    out << a << std::string(a.size() < 30 ? 30 - a.size() : 0, ' ') << ' ' << b
        << std::string(b.size() < 15 ? 15 - b.size() : 0, ' ') << '\n';
  };
  row("Name", "Drive Type");
  for (const auto& e : entries) row(member(e, "name"), member(e, "type"));
  out.flush();
}

const nlohmann::json* find_favorite(const std::vector<nlohmann::json>& entries, const std::string& name) {
  const nlohmann::json* found = nullptr;
  for (const auto& e : entries) {
    if (has_string(e, "name") && member(e, "name") == name) found = &e;
  }
  return found;
}

bool apply_favorite(const nlohmann::json& entry, const std::string& favorites_file, bool sync_writes,
                    OptionMap& local, OptionMap& qorm_options, std::vector<std::string>& mount_args) {
  if (!has_string(entry, "id")) return false;
  const std::string server = member(entry, "server");
  const std::string username = member(entry, "username");
  const std::string name = member(entry, "name");
  const std::string type = member(entry, "type");
  const std::string id = member(entry, "id");
  const std::string mountpoint = member(entry, "mountpoint");
  const std::string region = member(entry, "region");
  const std::string remote_path = member(entry, "remotePath");
  const std::string mount_type = has_string(entry, "mountType") ? member(entry, "mountType") : "network";
  const std::string password = member(entry, "password");
  const std::string root = member(entry, "root");
  const std::string network_read = flag_member(entry, "networkRead");
  const std::string network_write = flag_member(entry, "networkWrite");
  // "protocol" names the backend when present; the option "protocol" keeps the entry's "type".
  const std::string backend = has_string(entry, "protocol") ? member(entry, "protocol") : type;

  mount_args.push_back("-f");
  mount_args.push_back("-id=" + id);
  mount_args.push_back("mountType=" + mount_type);
  mount_args.push_back("networkRead=" + network_read);
  mount_args.push_back("networkWrite=" + network_write);
  mount_args.push_back("-volname=" + name);

  for (OptionMap* m : {&local, &qorm_options}) {
    (*m)["favoritesFile"] = favorites_file;
    (*m)["qorm"] = "true";
  }
  if (sync_writes) {
    qorm_options["syncUnlink"] = "true";
    qorm_options["syncMkdir"] = "true";
    qorm_options["syncRename"] = "true";
  }
  for (OptionMap* m : {&local, &qorm_options}) {
    (*m)["name"] = name;
    (*m)["region"] = region;
    (*m)["remotePath"] = remote_path;
    (*m)["id"] = id;
    (*m)["type"] = backend;
    (*m)["protocol"] = type;
    (*m)["host"] = server;
    (*m)["username"] = username;
    (*m)["root"] = root;
    (*m)["mountPath"] = mountpoint;
    // An empty password leaves one given on the command line in place.
    if (!password.empty()) (*m)["password"] = password;
  }
  qorm_options["volname"] = name;
  return true;
}

}  // namespace app
