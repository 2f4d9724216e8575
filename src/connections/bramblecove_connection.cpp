#include "connections/bramblecove_connection.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/retry_after.h"
#include "platform/clock.h"

namespace {

constexpr char kBramblecoveClientSecret[] = "3e8a1f0c6b2d94e7a5c18f3b0d6e2a9c4f7b1e8d0a3c5f6e9b2d4a7c1e0f8b36";
constexpr char kBramblecoveClientId[] = "b71c9e04d2a68f35e1c07b9a4d3f2e86c5a09d1b7e3f4c2a8d6b0e95f1a3c7d2";
constexpr char kFiles[] = "/api/v2/files";
constexpr char kContent[] = "/api/v2/files/bramblecove";
constexpr char kLockPrefix[] = "~$";
constexpr int32_t kLocked = 0555;
// Longest "Retry-After" obeyed; a longer one ends the call with the rate-limited code.
constexpr int kBramblecoveMaxRetryAfter = 30;

std::string option(const Connection::OptionMap& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// A member read in its own step: the wrong type leaves the field as it was.
template <typename T>
void read_optional(const nlohmann::json& entry, const char* key, T& field) {
  auto it = entry.find(key);
  if (it == entry.end()) return;
  try {
    field = it->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

std::string id_text(const nlohmann::json& value) {
  return value.is_number_unsigned() || value.is_number_integer() ? std::to_string(value.get<uint64_t>())
                                                                 : value.get<std::string>();
}

}  // namespace

BramblecoveConnection::BramblecoveConnection() {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  uses_root_path = 0;  // items are addressed by path
  root_folder_id = "0";
  std::lock_guard lock(credentials_mutex);
  token_url.clear();
  client_secret = kBramblecoveClientSecret;
  client_id = kBramblecoveClientId;
}

std::string BramblecoveConnection::service_address(const std::string& host) {
  std::string address = host;
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '?' || c == '#') return std::string();
  }
  const size_t scheme = address.find("://");
  if (scheme == std::string::npos) {
    address = "https://" + address;
  } else {
    const std::string name = address.substr(0, scheme);
    if (strcasecmp(name.c_str(), "https") != 0 && strcasecmp(name.c_str(), "http") != 0) return std::string();
  }
  const size_t server = address.find("://") + 3;
  while (address.size() > server && address.ends_with('/')) address.pop_back();
  // Nothing after the scheme: no server named.
  if (address.size() == server || address[server] == '/') return std::string();
  return address;
}

void BramblecoveConnection::finish_setup() {
  std::lock_guard lock(credentials_mutex);
  api_base_ = service_address(option(options, "host"));
  token_url = api_base_ + "/oauth/token";
  std::string prefix = option(options, "remotePath");
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  path_prefix = prefix == "/" ? std::string() : prefix;
}

std::string BramblecoveConnection::remote_path(const std::string& path) const {
  std::string remote = path.empty() ? std::string("/") : path;
  if (remote.front() != '/') remote.insert(remote.begin(), '/');
  remote = prefix_path(remote);
  while (remote.find("//") != std::string::npos) remote = replace_all(remote, "//", "/");
  return remote;
}

void BramblecoveConnection::ensure_authorization() {
  std::lock_guard lock(auth_mutex);
  if (started.load() || start_checked_) {
    HTTPConnection::ensure_authorization();
    return;
  }
  start_checked_ = true;
  if (api_base_.empty()) {
    const std::string host = option(options, "host");
    fail_connection_start(host.empty() ? "No server named: the option host is empty"
                            : "The server address " + host + " cannot be used");
  }
  try {
    HTTPConnection::ensure_authorization();
  } catch (const std::exception& e) {
    core::http_log()->info("Bramblecove sign-in failed: %v", e.what());
  }
  check_start();
}

void BramblecoveConnection::check_start() {
  if (authorized.load() == 0) {
    // Tell a server out of reach from a refused sign-in.
    const HTTPConnectionResponse probe = perform_once(HTTPConnectionRequest(api_base_ + "/oauth/token"), 0, 0);
    if (probe.code == 600) fail_connection_start("Could not connect to " + api_base_);
    fail_connection_start("Bramblecove refused the sign-in");
  }
  const std::string folder = remote_path("/");
  HTTPConnectionRequest request(api_base_ + kFiles + url_escape_path(folder));
  request.query = {{"verb", "ls"}};
  const HTTPConnectionResponse r = perform_once(request, 0, 0);
  switch (r.code) {
    case 401: fail_connection_start("Bramblecove refused the access token");
    case 403: fail_connection_start("Access to the folder " + folder + " is forbidden");
    case 404: fail_connection_start("The folder " + folder + " does not exist on " + api_base_);
    case 600: fail_connection_start("Could not connect to " + api_base_);
    default: break;
  }
  if (!r.ok) fail_connection_start(api_base_ + " answered " + std::to_string(r.code));
}

HTTPConnectionResponse BramblecoveConnection::call(const HTTPConnectionRequest& request) {
  for (int attempt = 1;; ++attempt) {
    HTTPConnectionRequest sent = request;
    sent.lease = std::make_shared<CurlLease>();
    HTTPConnectionResponse response = _perform(std::move(sent), 1, 0);
    // A body that streamed from the cache cannot be sent again here (the queue retries the upload), and
    // a change whose reply was lost may have been made: only reads are sent again after a lost reply.
    const bool again = response.code == 429 || (response.code >= 500 && response.code < 600) ||
                       (response.code == 600 && request.method == "GET");
    if (!again || request.upload_stream != nullptr || attempt >= kCallAttempts) return response;
    const int wait = response.code == 429 ? retry_after_seconds(response) : -1;
    if (wait > kBramblecoveMaxRetryAfter) return response;
    core::http_log()->info("Bramblecove %v answered %v, try #%v", request.url, response.code, attempt + 1);
    if (wait >= 0) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      back_off(static_cast<unsigned>(attempt - 1));
      sleep_for_rate();
      reset_sleep();
    }
  }
}

RepoObject BramblecoveConnection::ro_from_json(const nlohmann::json& entry) {
  core::http_log()->info("%v", entry.dump(2));
  RepoObject ro;
  ro.name = entry.at("name").get<std::string>();
  const auto folder = entry.find("folder");
  ro.isdir = folder == entry.end() || !folder->is_boolean() || folder->get<bool>() ? 1 : 0;
  const nlohmann::json& id = entry.at("id");
  const nlohmann::json& parent = entry.at("parent_id");
  if (id.is_number() != parent.is_number()) {
    throw nlohmann::json::type_error::create(302, "the ids mix a number and a string", &entry);
  }
  ro.id = id_text(id);
  ro.parent_id = id_text(parent);
  read_optional(entry, "size", ro.size);
  bool flag = false;
  if (entry.contains("symlink")) {
    read_optional(entry, "symlink", flag);
    ro.symlink = flag ? 1 : 0;
  }
  flag = false;
  if (entry.contains("deleted")) {
    read_optional(entry, "deleted", flag);
    ro.deleted = flag ? 1 : 0;
  }
  read_optional(entry, "path", ro.path);
  read_optional(entry, "etag", ro.etag);
  read_optional(entry, "operation", ro.operation);
  if (entry.contains("mtime")) {
    read_optional(entry, "mtime", ro.mtime);
  } else if (ro.isdir) {
    ro.mtime = static_cast<int32_t>(platform::unix_now());
  }
  ro.permissions = 0755;
  return ro;
}

ConnectionResult BramblecoveConnection::item_result(const HTTPConnectionResponse& response) {
  if (!response.ok) return ConnectionResultError(response.code);
  try {
    return ConnectionResult(ro_from_json(nlohmann::json::parse(response.body)));
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Bramblecove reply without a usable item: %v", e.what());
    return ConnectionResultError();
  }
}

ConnectionResult BramblecoveConnection::listdir(std::string path, std::string /*id*/,
                                                std::vector<RepoObject>& entries) {
  const std::string folder = remote_path(path);
  HTTPConnectionRequest request(api_base_ + kFiles + url_escape_path(folder));
  request.query = {{"verb", "ls"}};
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  std::vector<RepoObject> listed;
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    if (!reply.is_object()) throw std::invalid_argument("the reply is not an object");
    if (reply.contains("contents")) {
      if (!reply["contents"].is_array()) throw std::invalid_argument("\"contents\" is not a list");
      for (const nlohmann::json& entry : reply["contents"]) listed.push_back(ro_from_json(entry));
    }
  } catch (const std::exception& e) {
    core::http_log()->info("Bramblecove listing of %v: malformed reply: %v", folder, e.what());
    return ConnectionResultError();
  }
  // A lock file and the document it locks are read-only, whichever of the two is listed first.
  std::set<std::string> locked;
  for (const RepoObject& ro : listed) {
    if (ro.name.starts_with(kLockPrefix)) locked.insert(ro.name.substr(2));
  }
  for (RepoObject& ro : listed) {
    if (ro.name.starts_with(kLockPrefix) || locked.contains(ro.name)) ro.permissions = kLocked;
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return ConnectionResultSuccess();
}

ConnectionResult BramblecoveConnection::listdirfull(std::vector<RepoObject>& entries, std::string& cursor) {
  const bool first = cursor.empty();
  HTTPConnectionRequest request(api_base_ + "/api/v2/activity");
  request.query = {{"activityCursor", first ? std::string("0") : cursor}};
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  std::vector<RepoObject> listed;
  std::string next;
  try {
    const nlohmann::json reply = nlohmann::json::parse(response.body);
    next = reply.at("activityCursor").get<std::string>();
    if (reply.contains("contents")) {
      if (!reply["contents"].is_array()) throw nlohmann::json::type_error::create(302, "contents", &reply);
      for (const nlohmann::json& change : reply["contents"]) {
        RepoObject ro = ro_from_json(change.at("File"));
        ro.operation = first ? std::string() : change.at("Operation").get<std::string>();
        if (ro.name.find(':') == std::string::npos) listed.push_back(std::move(ro));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("Bramblecove activity: malformed reply: %v", e.what());
    return ConnectionResultError();
  }
  cursor = next;
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  std::reverse(entries.begin(), entries.end());
  return ConnectionResultSuccess();
}

ConnectionResult BramblecoveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
  HTTPConnectionRequest request(api_base_ + "/api/v2/mkdir_batch");
  request.method = "POST";
  request.json_body = nlohmann::json::array(
      {{{"name", name}, {"parent_id", remote_path(parent)}, {"modified_at", std::to_string(mtime)}}});
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  if (nlohmann::json::parse(response.body, nullptr, false).is_discarded()) {
    core::http_log()->info("Bramblecove folder %v in %v: the reply is not JSON", name, parent);
    return ConnectionResultError();
  }
  return ConnectionResultSuccess();
}

ConnectionResult BramblecoveConnection::upload(std::string path, std::string /*id*/, std::string /*parent_id*/,
                                               std::shared_ptr<CacheFD> fd, bool* cancel) {
  const std::string remote = remote_path(path);
  HTTPConnectionRequest request(api_base_ + kContent + url_escape_path(remote));
  request.method = "POST";
  request.content_type = std::string("multipart/form-data; boundary=\"") + kMultipartBoundary + "\"";
  request.content_length = -1;  // chunked: the file may still be growing

  const std::string when = std::to_string(fd->mtime());
  const nlohmann::json attributes = {{"created_at", when}, {"modified_at", when}};
  ReadStream stream(path, cancel);
  stream.fd = fd;
  frame_file_form(stream, base_name(remote), attributes);
  fd->set_position(0);
  request.upload_stream = &stream;
  const HTTPConnectionResponse response = call(request);
  fd->set_uploading(0);
  if (!response.ok && cancel != nullptr && *cancel) return RESULT_CANCELLED;
  return item_result(response);
}

ConnectionResult BramblecoveConnection::rename(std::string src_path, std::string /*id*/,
                                               std::string /*src_parent_id*/, std::string dst_path,
                                               std::string /*dst_parent_id*/, bool /*folder*/) {
  HTTPConnectionRequest request(api_base_ + kFiles + url_escape_path(remote_path(dst_path)));
  request.method = "PUT";
  request.query = {{"op", "move"}, {"srcpath", remote_path(src_path)}};
  return item_result(call(request));
}

ConnectionResult BramblecoveConnection::remove(std::string path, std::string /*id*/, bool /*folder*/) {
  HTTPConnectionRequest request(api_base_ + kContent + url_escape_path(remote_path(path)));
  request.method = "DELETE";
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return ConnectionResultError(response.code);
  return ConnectionResultSuccess();
}

HTTPConnectionRequest BramblecoveConnection::download_request(const std::string& path, const std::string& /*id*/) {
  HTTPConnectionRequest request(api_base_ + kContent + url_escape_path(remote_path(path)));
  request.query = {{"alt", "media"}};
  return request;
}
