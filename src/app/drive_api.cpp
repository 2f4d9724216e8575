#include "app/drive_api.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "app/util.h"
#include "core/helpers.h"
#include "core/log.h"
#include "platform/folders.h"

namespace app {

const char* const favorites_file_name = "favorites.json";

namespace {

using nlohmann::json;

// One list file per process in practice; every read-change-write cycle of any DriveApi holds this.
std::mutex& list_mutex() {
  static std::mutex m;
  return m;
}


// The members the page knows, and the JSON type of each; a client's other members are stored as sent.
struct Member {
  const char* name;
  json::value_t type;
};
constexpr Member kMembers[] = {
    {"id", json::value_t::string},           {"name", json::value_t::string},
    {"type", json::value_t::string},         {"protocol", json::value_t::string},
    {"server", json::value_t::string},       {"port", json::value_t::string},
    {"username", json::value_t::string},     {"password", json::value_t::string},
    {"mountpoint", json::value_t::string},   {"root", json::value_t::string},
    {"region", json::value_t::string},       {"remotePath", json::value_t::string},
    {"mountType", json::value_t::string},    {"authentication", json::value_t::string},
    {"tenant", json::value_t::string},       {"proxy", json::value_t::string},
    {"requireMFA", json::value_t::string},   {"authorizationCode", json::value_t::string},
    {"networkRead", json::value_t::boolean}, {"networkWrite", json::value_t::boolean},
    {"serviceStatus", json::value_t::string},
};

// A name names the drive's service ("Corvaltine (" + name + ")", 256 bytes at most) and folders.
constexpr size_t kMaxNameBytes = 200;

DriveReply error_reply(int status, const std::string& message, const std::string& field = "") {
  json body = {{"error", message}};
  if (!field.empty()) body["field"] = field;
  return {status, body.dump()};
}

DriveReply json_reply(const json& value) { return {200, value.dump(1)}; }

std::string string_member(const json& entry, const char* key) {
  if (!entry.is_object()) return "";
  auto it = entry.find(key);
  return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool matches(const json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

bool name_taken(const json& list, const std::string& name, const json* except = nullptr) {
  if (!list.is_array()) return false;
  for (const auto& e : list) {
    if (&e == except || !e.is_object()) continue;
    auto it = e.find("name");
    if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

// Why a drive could not start with the setting `key` = `value`: "" when it can.
std::string setting_problem(const std::string& key, const std::string& value) {
  if (key == "name") {
    if (value.find_first_not_of(' ') == std::string::npos) return "A drive needs a name";
    if (value.size() > kMaxNameBytes) {
      return "A drive's name may be " + std::to_string(kMaxNameBytes) + " bytes long at most";
    }
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
        return "A drive's name cannot hold \"/\", \"\\\" or control characters";
      }
    }
  } else if (key == "port" && !value.empty()) {
    const bool digits = value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(value) < 1 || std::stoi(value) > 65535) return "The port must be a number from 1 to 65535";
  } else if (key == "mountpoint" && !value.empty()) {
    const bool letter = value.size() == 2 && std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':';
    if (!letter && value[0] != '/') {
      return "The mount point must be an absolute folder (such as /home/me/Drive) or a drive letter (such as X:)";
    }
  }
  return "";
}

// Parses and checks a drive entry sent by a client; "serviceStatus" and "serviceFailure" are the
// server's own and are dropped. `field` names the setting an error is about.
bool parse_entry(const std::string& body, json& entry, std::string& error, std::string& field) {
  try {
    entry = json::parse(body);
  } catch (const json::parse_error& e) {
    error = std::string("The request body is not valid JSON: ") + e.what();
    return false;
  }
  if (!entry.is_object()) {
    error = "A drive must be a JSON object";
    return false;
  }
  for (const auto& [key, value] : entry.items()) {
    for (const auto& m : kMembers) {
      if (key != m.name) continue;
      if (value.type() != m.type) {
        field = key;
        error = "The drive setting \"" + key + "\" must be " +
                (m.type == json::value_t::boolean ? "true or false" : "a string");
        return false;
      }
      if (value.is_string()) error = setting_problem(key, value.get<std::string>());
      if (!error.empty()) {
        field = key;
        return false;
      }
    }
  }
  if (!entry.contains("name")) {
    field = "name";
    error = "A drive needs a name";
    return false;
  }
  entry.erase("serviceStatus");
  entry.erase("serviceFailure");
  return true;
}

std::string errno_text(const std::string& what, int e) { return what + ": " + std::strerror(e); }

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A read-change-write cycle on the list: the process's mutex, then an exclusive flock of the list's
// folder (the list itself is replaced by each write, so it cannot carry the lock), so that a drive run by
// its service storing a renewed token and the configuration server never write over each other's
// change. Without the folder the cycle holds the mutex alone; saving the list would fail there anyway.
class ListLock {
 public:
  explicit ListLock(const std::string& path) : lock_(list_mutex()) {
    fd_ = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ListLock() {
    if (fd_ >= 0) ::close(fd_);  // lets go of the flock
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
};

}  // namespace

std::string drive_list_path() { return platform::system_dir() + "/" + favorites_file_name; }

bool drives_read(const std::string& path, json& list, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      platform::make_dirs(app_data_path(""));
      list = json::array();
      return true;
    }
    error = errno_text("The drive list " + path + " cannot be read", errno);
    return false;
  }
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      error = errno_text("The drive list " + path + " cannot be read", e);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file holds nothing that could be lost: it reads as an empty list.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    list = json::array();
    return true;
  }
  try {
    list = json::parse(text);
  } catch (const json::parse_error& e) {
    error = "The drive list " + path + " is not valid JSON (" + e.what() + "); it is left as it is";
    return false;
  }
  if (!list.is_array() && !list.is_null()) {
    error = "The drive list " + path + " holds no list of drives; it is left as it is";
    return false;
  }
  return true;
}

bool drives_write(const std::string& path, const json& list, std::string& error) {
  std::string text;
  try {
    text = list.dump(1);
  } catch (const json::exception& e) {
    error = std::string("The drive list cannot be written: ") + e.what();
    return false;
  }
  // A temporary file beside the list, renamed over it once complete: a crash or a full disk leaves
  // either the old list or the new one, never a part.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    error = errno_text("The drive list " + path + " cannot be saved", errno);
    return false;
  }
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = errno_text("The drive list " + path + " cannot be saved", e);
    return false;
  }
  // The rename itself is durable once the folder is.
  if (int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool drive_store_password(const std::string& path, const std::string& id, const std::string& password,
                          std::string& error) {
  ListLock lock(path);
  json list;
  if (!drives_read(path, list, error)) return false;
  if (list.is_array()) {
    for (auto& e : list) {
      if (!e.is_object() || !e.contains("id") || e["id"] != id) continue;
      if (e.contains("password") && e["password"] == password) return true;
      e["password"] = password;
      return drives_write(path, list, error);
    }
  }
  error = "No drive in the list " + path + " has the id " + id;
  return false;
}

DriveApi::DriveApi(std::string path, ServiceStatus service_status)
    : path_(std::move(path)), service_status_(std::move(service_status)) {}

DriveApi::DriveApi(std::string path, DriveServices* services) : path_(std::move(path)), services_(services) {}

std::string DriveApi::status_of(const std::string& name) const {
  if (services_ != nullptr) return services_->status(name);
  return service_status_ ? service_status_(name) : "";
}

void DriveApi::add_service_state(json& entry) const {
  const std::string name = string_member(entry, "name");
  entry["serviceStatus"] = status_of(name);
  entry.erase("serviceFailure");
  if (services_ == nullptr || entry["serviceStatus"] == "running") return;
  // A service that keeps failing would say "starting" for ever: it says why instead.
  if (const std::string why = services_->failure(name); !why.empty()) entry["serviceFailure"] = why;
}

DriveReply DriveApi::list() const {
  json list;
  std::string error;
  {
    ListLock lock(path_);
    if (!drives_read(path_, list, error)) return error_reply(500, error);
  }
  if (list.is_array()) {
    for (auto& e : list) {
      if (e.is_object()) add_service_state(e);
    }
  }
  return json_reply(list);
}

DriveReply DriveApi::get(const std::string& id) const {
  json list;
  std::string error;
  {
    ListLock lock(path_);
    if (!drives_read(path_, list, error)) return error_reply(500, error);
  }
  if (list.is_array()) {
    for (auto& e : list) {
      if (!matches(e, id)) continue;
      add_service_state(e);
      return json_reply(e);
    }
  }
  return error_reply(404, "No drive has the id " + id);
}

DriveReply DriveApi::add(const std::string& body) {
  json entry;
  std::string error, field;
  if (!parse_entry(body, entry, error, field)) return error_reply(400, error, field);

  ListLock lock(path_);
  json list;
  if (!drives_read(path_, list, error)) return error_reply(500, error);
  if (list.is_null()) list = json::array();

  entry["id"] = random_hex(10);
  const std::string base = string_member(entry, "name");
  std::string candidate = base;
  for (int n = 1; name_taken(list, candidate); ++n) candidate = base + " (" + std::to_string(n) + ")";
  entry["name"] = candidate;
  list.push_back(std::move(entry));

  if (!drives_write(path_, list, error)) {
    CLOG(INFO, "http") << error;
    return error_reply(500, error);
  }
  return json_reply(list);
}

DriveReply DriveApi::replace(const std::string& id, const std::string& body) {
  json entry;
  std::string error, field;
  if (!parse_entry(body, entry, error, field)) return error_reply(400, error, field);
  // The id is the key of every route: the entry keeps the one it is found by.
  if (entry.contains("id") && entry["id"] != id) return error_reply(400, "A drive's \"id\" cannot change");
  entry["id"] = id;

  ListLock lock(path_);
  json list;
  if (!drives_read(path_, list, error)) return error_reply(500, error);
  if (!list.is_array()) return error_reply(404, "No drive has the id " + id);
  for (auto& e : list) {
    if (!matches(e, id)) continue;
    // Names stay distinct: each one names the drive's service.
    if (name_taken(list, string_member(entry, "name"), &e)) {
      return error_reply(409, "Another drive is named " + string_member(entry, "name"), "name");
    }
    // The service goes by the old name: stopped now, it cannot be left running unreachable.
    const std::string old_name = string_member(e, "name");
    if (services_ != nullptr && old_name != string_member(entry, "name") &&
        !services_->unmount(old_name, error)) {
      return error_reply(500, error);
    }
    e = entry;
    if (!drives_write(path_, list, error)) {
      CLOG(INFO, "http") << error;
      return error_reply(500, error);
    }
    return json_reply(entry);
  }
  return error_reply(404, "No drive has the id " + id);
}

DriveReply DriveApi::remove(const std::string& id) {
  ListLock lock(path_);
  json list;
  std::string error;
  if (!drives_read(path_, list, error)) return error_reply(500, error);
  if (!list.is_array()) return error_reply(404, "No drive has the id " + id);
  // The list left is null once it has no entries, as an empty list has always been stored.
  json kept;
  bool dropped = false;
  for (auto& e : list) {
    if (matches(e, id)) {
      // A removed drive's service would go on mounting it with stored credentials, out of reach.
      if (services_ != nullptr && !services_->unmount(string_member(e, "name"), error)) {
        return error_reply(500, error);
      }
      dropped = true;
    } else {
      kept.push_back(std::move(e));
    }
  }
  if (!dropped) return error_reply(404, "No drive has the id " + id);
  if (!drives_write(path_, kept, error)) {
    CLOG(INFO, "http") << error;
    return error_reply(500, error);
  }
  return {200, ""};
}

DriveReply DriveApi::service_action(const std::string& id, const std::string& body) {
  if (services_ == nullptr) return error_reply(501, "Drive services are not available here");
  json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return error_reply(400, "The request body must be a JSON object with an \"action\"");
  }
  const std::string action = string_member(request, "action");
  if (action != "mount" && action != "unmount") {
    return error_reply(400, "The \"action\" must be \"mount\" or \"unmount\"");
  }
  json list;
  std::string error;
  {
    ListLock lock(path_);
    if (!drives_read(path_, list, error)) return error_reply(500, error);
  }
  bool found = false;
  DriveReply reply{200, ""};
  if (list.is_array()) {
    for (const auto& e : list) {
      if (!matches(e, id)) continue;
      found = true;
      int status = 500;
      if (action == "mount" ? services_->mount(e, error, status) : services_->unmount(string_member(e, "name"), error)) {
        continue;
      }
      CLOG(INFO, "http") << error;
      reply = error_reply(status, error);
    }
  }
  if (!found) return error_reply(404, "No drive has the id " + id);
  return reply;
}

}  // namespace app
