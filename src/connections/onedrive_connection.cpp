#include "connections/cloud_calls.h"
#include "connections/onedrive_connection.h"

#include <algorithm>
#include <cstring>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/retry_after.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

constexpr char kPersonalApi[] = "https://api.onedrive.com/v1.0";
constexpr char kPersonalToken[] = "https://login.live.com/oauth20_token.srf";
constexpr char kOrganisationToken[] = "https://login.microsoftonline.com/common/oauth2/token";
// The application's registrations with Microsoft: build settings QORM_ONEDRIVE_CLIENT_ID / _SECRET,
// QORM_ONEDRIVE_BUSINESS_CLIENT_ID and QORM_SHAREPOINT_CLIENT_ID, else placeholders.
#ifndef QORM_ONEDRIVE_CLIENT_SECRET
#define QORM_ONEDRIVE_CLIENT_SECRET "Wm4KzP8rTq2VxN6bLc9HdJ3sYf7GaE5u"
#endif
#ifndef QORM_ONEDRIVE_CLIENT_ID
#define QORM_ONEDRIVE_CLIENT_ID "4C1E7B2A9D06F358"
#endif
#ifndef QORM_ONEDRIVE_BUSINESS_CLIENT_ID
#define QORM_ONEDRIVE_BUSINESS_CLIENT_ID "5b1d7c2e-8f34-4a69-b0d2-3c7e9a1f6b48"
#endif
#ifndef QORM_SHAREPOINT_CLIENT_ID
#define QORM_SHAREPOINT_CLIENT_ID "a94e06d3-2c71-4f8b-9e15-7d3b60c2f8a1"
#endif
constexpr char kPersonalSecret[] = QORM_ONEDRIVE_CLIENT_SECRET;
constexpr char kPersonalClientId[] = QORM_ONEDRIVE_CLIENT_ID;
constexpr char kBusinessClientId[] = QORM_ONEDRIVE_BUSINESS_CLIENT_ID;
constexpr char kSharePointClientId[] = QORM_SHAREPOINT_CLIENT_ID;
constexpr char kForbidden[] = "|\\:*?\"<>%";
constexpr char kSharedWithMe[] = "sharedWithMe";
constexpr char kOneDriveRevisionsPath[] = "/.corvaltine";  // the revisions folder's path marker (12 characters)
constexpr int kOneDriveMaxRetryAfter = 60;
constexpr int kNoReply = 600;  // the transport's status for a request without a reply



std::string option(const Connection::OptionMap& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// Pieces of `text` between `sep`; a trailing empty piece does not count.
std::vector<std::string> pieces_of(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

}  // namespace

void trim(std::string& text) {
  constexpr char kSpace[] = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text.erase(text.find_last_not_of(kSpace) + 1);
  text.erase(0, first);
}

std::string split_path(const std::string& path) {
  if (path.empty() || path == "/") return std::string();
  std::string rest = path.substr(1);
  const size_t slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

OneDriveConnection::OneDriveConnection() {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  root_folder_id = "root";
  uses_root_path = 1;
}

void OneDriveConnection::finish_setup() {
  // The service stamps its own modification times.
  preserves_mtime = 0;
  const std::string type = option(options, "type");
  {
    std::lock_guard lock(credentials_mutex);
    if (auto it = options.find("remotePath"); it != options.end()) {
      path_prefix = it->second;
      if (!path_prefix.empty() && path_prefix.front() != '/') path_prefix.insert(path_prefix.begin(), '/');
    }
    if (type == "onedrivebusiness" || type == "sharepoint") {
      const std::string username = options["username"];
      account_name = username.substr(0, username.find(' '));
      api_base_ = options["host"];
      options.try_emplace("region");
      if (type == "onedrivebusiness") {
        if (api_base_.size() >= 3) api_base_.resize(api_base_.size() - 3);
      } else {
        api_base_ += api_base_.find("/_api") != std::string::npos ? "/v2.0" : "/_api/v2.0";
      }
      token_url = kOrganisationToken;
      exchange_url = kOrganisationToken;
      client_id = type == "sharepoint" ? kSharePointClientId : kBusinessClientId;
      client_secret.clear();
    } else {
      api_base_ = kPersonalApi;
      token_url = kPersonalToken;
      exchange_url = kPersonalToken;
      client_secret = kPersonalSecret;
      client_id = kPersonalClientId;
    }
  }
  if (option(options, "username") != "oauth") notify_api_endpoint(api_base_);
}

std::string OneDriveConnection::service_name() {
  const std::string type = option(options, "type");
  if (type == "sharepoint") return "SharePoint";
  return type == "onedrivebusiness" ? "OneDrive for Business" : "OneDrive";
}

void OneDriveConnection::ensure_authorization() {
  std::lock_guard lock(auth_mutex);
  if (started.load() || start_checked_) {
    HTTPConnection::ensure_authorization();
    return;
  }
  // Set first: the sign-in lists the root, which comes back here.
  start_checked_ = true;
  check_options();
  try {
    HTTPConnection::ensure_authorization();
  } catch (const std::exception& e) {
    core::http_log()->info("%v sign-in failed: %v", service_name(), e.what());
  } catch (...) {
    core::http_log()->info("%v sign-in failed", service_name());
  }
  check_start();
}

void OneDriveConnection::check_options() {
  const std::string type = option(options, "type");
  if (type != "onedrivebusiness" && type != "sharepoint") return;
  const std::string host = option(options, "host");
  const bool plain = std::none_of(host.begin(), host.end(), [](char c) { return c <= ' ' || c == 0x7f; });
  if (!api_base_.starts_with("https://") || api_base_.size() <= 8 || api_base_[8] == '/' || !plain) {
    fail_connection_start("Invalid server address " + host);
  }
  if (type != "sharepoint") return;
  const std::string region = option(options, "region");
  const std::vector<std::string> sites = pieces_of(region, ',');
  if (!region.empty() && std::all_of(sites.begin(), sites.end(), [](const std::string& p) { return p.empty(); })) {
    fail_connection_start("The SharePoint site list \"" + region + "\" names no site");
  }
  for (const std::string& site : sites) {
    // "@" and "|" separate the parts of ids and of the feed's cursor; the others end a URL's path.
    if (site.find_first_of("@|?#\\") != std::string::npos ||
        std::any_of(site.begin(), site.end(), [](char c) { return c < ' ' || c == 0x7f; })) {
      fail_connection_start("\"" + site + "\" is not a SharePoint site");
    }
  }
}

void OneDriveConnection::check_start() {
  const std::string service = service_name();
  const std::string host = api_base_.substr(8, api_base_.find('/', 8) - 8);
  auto fail_on = [&](const HTTPConnectionResponse& r, const std::string& what) {
    switch (r.code) {
      case 401: fail_connection_start(service + " refused the access token");
      case 403: fail_connection_start("Access to " + what + " on " + service + " is forbidden");
      case 404: fail_connection_start(what + " does not exist on " + service);
      case kNoReply: fail_connection_start("Could not connect to " + host);
      default: break;
    }
    if (!r.ok) fail_connection_start(service + " answered " + std::to_string(r.code));
  };
  if (authorized.load() == 0) {
    // Tell a service out of reach from a refused sign-in.
    const HTTPConnectionResponse probe = perform_once(HTTPConnectionRequest(api_base_ + "/me/drive"), 0, 0);
    if (probe.code == kNoReply) fail_connection_start("Could not connect to " + host);
    fail_connection_start(service + " refused the sign-in");
  }
  std::string remote;
  {
    std::lock_guard lock(credentials_mutex);
    remote = path_prefix;
  }
  if (!remote.empty() && remote != "/" && !root_resolved.load()) {
    fail_connection_start("The folder " + remote + " does not exist on " + service);
  }
  if (option(options, "type") == "sharepoint") {
    std::string region = option(options, "region");
    for (const std::string& site : pieces_of(region.empty() ? "/" : region, ',')) {
      if (site.empty()) continue;
      fail_on(perform_once(HTTPConnectionRequest(libraries_url(site)), 0, 0), "The site " + site);
    }
    return;
  }
  if (drive_id() == "_") {
    fail_on(perform_once(HTTPConnectionRequest(api_base_ + "/me/drive"), 0, 0), "The account's drive");
  }
  auto [item, drive] = split_id(root_id());
  fail_on(perform_once(HTTPConnectionRequest(api_base_ + "/drives/" + drive + "/items/" + item), 0, 0),
          "The drive's folder");
}

std::string OneDriveConnection::api_base() const { return api_base_; }

std::string OneDriveConnection::drive_id() const {
  std::lock_guard lock(drive_mutex_);
  return drive_id_;
}

void OneDriveConnection::learn_drive(const std::string& id) {
  std::lock_guard lock(drive_mutex_);
  if (drive_id_ == "_" || drive_id_.empty()) drive_id_ = id;
}

std::string OneDriveConnection::root_id() {
  // Held across the request: of several first callers only one asks.
  std::lock_guard lock(drive_mutex_);
  if (drive_id_ == "_") {
    HTTPConnectionRequest request(api_base_ + "/me/drive");
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    const nlohmann::json reply = parse_lenient(response.body);
    if (response.ok && reply.is_object() && reply.contains("id") && reply["id"].is_string()) {
      drive_id_ = reply["id"].get<std::string>();
    }
  }
  return root_folder_id.get();
}

bool OneDriveConnection::valid_name(std::string name) { return name.find_first_of(kForbidden) == std::string::npos; }

std::string OneDriveConnection::sanitize_name(std::string name) {
  for (const char* c : {"|", "*", "<", ">", "?"}) name = replace_all(std::move(name), c, "");
  name = replace_all(std::move(name), ":", " ");
  trim(name);
  return name;
}

std::string OneDriveConnection::item_id(const std::string& id) { return id.substr(0, id.find('|')); }

std::pair<std::string, std::string> OneDriveConnection::split_id(const std::string& id) {
  const size_t bar = id.find('|');
  if (bar == std::string::npos) {
    // The account's drive, learned first when it is not known yet.
    if (drive_id() == "_") root_id();
    return {id, drive_id()};
  }
  return {id.substr(0, bar), id.substr(bar + 1)};
}

HTTPConnectionResponse OneDriveConnection::call(const std::string& method, const std::string& url,
                                                const nlohmann::json& body, int interactive) {
  HTTPConnectionResponse response;
  for (int attempt = 1;; ++attempt) {
    HTTPConnectionRequest request(url);
    request.method = method;
    if (!body.is_null()) request.json_body = body;
    response = _perform(std::move(request), 1, interactive);
    if (response.ok || !transient_status(response.code) || attempt >= kAttempts) break;
    const int wait = response.code == 429 ? retry_after_seconds(response) : -1;
    if (wait > kOneDriveMaxRetryAfter) break;
    core::http_log()->info("OneDrive %v %v answered %v, try #%v", method, url, response.code, attempt + 1);
    if (wait >= 0) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      back_off(static_cast<unsigned>(attempt - 1));
      sleep_for_rate();
      reset_sleep();
    }
  }
  return response;
}

ConnectionResult OneDriveConnection::refused(const HTTPConnectionResponse& response) {
  ConnectionResult result(response.code);
  const nlohmann::json body = parse_lenient(response.body);
  if (body.is_object() && body.contains("error") && body["error"].is_object() && body["error"].contains("message") &&
      body["error"]["message"].is_string()) {
    result.message = body["error"]["message"].get<std::string>();
  }
  // A refused request is never a success, whatever its status.
  if (result.code == RESULT_SUCCESS) result.code = RESULT_FAILURE;
  return result;
}

RepoObject OneDriveConnection::ro_from_json(const nlohmann::json& item) {
  RepoObject ro;
  ro.permissions = 0755;
  auto qualified = [](const nlohmann::json& j) {
    std::string id = j.at("id").get<std::string>();
    if (j.contains("parentReference") && j["parentReference"].contains("driveId")) {
      id += "|" + j["parentReference"]["driveId"].get<std::string>();
    }
    return id;
  };
  auto size_of = [](const nlohmann::json& j) -> int64_t {
    if (!j.contains("size") || !j["size"].is_number()) return 0;
    return j["size"].is_number_float() ? static_cast<int64_t>(j["size"].get<double>()) : j["size"].get<int64_t>();
  };
  int64_t t = platform::unix_now();
  if (item.contains("remoteItem")) {
    const nlohmann::json& r = item["remoteItem"];
    ro.name = item.at("name").get<std::string>();
    ro.id = qualified(r);
    if (r.contains("@content.downloadUrl")) ro.download_url = r["@content.downloadUrl"].get<std::string>();
    ro.isdir = r.contains("folder") ? 1 : 0;
    if (r.contains("fileSystemInfo") && r["fileSystemInfo"].contains("lastModifiedDateTime")) {
      t = parse_iso8601(r["fileSystemInfo"]["lastModifiedDateTime"].get<std::string>());
    }
    ro.size = size_of(r);
    ro.deleted = r.contains("deleted") ? 1 : 0;
  } else {
    if (item.contains("name")) ro.name = item["name"].get<std::string>();
    ro.id = qualified(item);
    if (item.contains("parentReference") && item["parentReference"].contains("id")) {
      ro.parent_id = item["parentReference"]["id"].get<std::string>();
      if (item["parentReference"].contains("driveId")) {
        ro.parent_id += "|" + item["parentReference"]["driveId"].get<std::string>();
      }
    }
    if (item.contains("@content.downloadUrl")) ro.download_url = item["@content.downloadUrl"].get<std::string>();
    ro.isdir = item.contains("folder") ? 1 : 0;
    if (item.contains("lastModifiedDateTime")) t = parse_iso8601(item["lastModifiedDateTime"].get<std::string>());
    ro.size = size_of(item);
    ro.deleted = item.contains("deleted") ? 1 : 0;
  }
  ro.mtime = static_cast<int32_t>(t);
  return ro;
}

RepoObject OneDriveConnection::drive_from_json(const nlohmann::json& drive) {
  RepoObject ro;
  ro.name = drive.at("name").get<std::string>();
  ro.id = root_id() + "|" + drive.at("id").get<std::string>();
  ro.isdir = 1;
  ro.permissions = 0700;
  ro.mtime = static_cast<int32_t>(platform::unix_now());
  return ro;
}

ConnectionResult OneDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  const std::string type = option(options, "type");
  // Only a drive-qualified id names a drive; "root" alone does not.
  if (path.empty() && id.find('|') != std::string::npos) learn_drive(id.substr(id.find('|') + 1));
  if (type == "sharepoint" && id.starts_with("site@")) return list_sharepoint_drives(id, entries);
  if (!standalone_mode) {
    if (id.starts_with("!!!")) {
      if (path.size() < 12) return RESULT_NOT_FOUND;
      return list_versions(path.substr(12), id.substr(3), entries);
    }
    if (path.starts_with(kOneDriveRevisionsPath)) {
      if (id.starts_with("___")) id.erase(0, 3);
      path.erase(0, 12);
    }
  }
  const std::string root = root_id();
  if (type == "sharepoint" && (((path.empty() || path == "/") && root == "root") || id == root)) {
    return find_sharepoint_site(entries);
  }
  std::string url;
  if (id == kSharedWithMe) {
    url = api_base_ + "/drive/view.sharedWithMe";
  } else {
    auto [item, drive] = split_id(id.find('|') == std::string::npos ? root : id);
    url = api_base_ + "/drives/" + drive + "/items/" + item + "/children";
  }
  // Every page is gathered before anything is handed over: a failed page never leaves a partial
  // listing that could be taken for the whole folder.
  std::vector<RepoObject> listed;
  try {
    while (!url.empty()) {
      HTTPConnectionResponse response = call("GET", url, nullptr, 1);
      if (!response.ok) return refused(response);
      const nlohmann::json reply = parse_lenient(response.body);
      if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array()) {
        core::http_log()->info("OneDrive listing of %v: reply without items", path);
        return RESULT_FAILURE;
      }
      for (const nlohmann::json& item : reply["value"]) {
        RepoObject ro = ro_from_json(item);
        if (ro.name != ".DS_Store") listed.push_back(std::move(ro));
      }
      url.clear();
      if (reply.contains("@odata.nextLink")) url = reply["@odata.nextLink"].get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("OneDrive listing of %v: malformed item: %v", path, e.what());
    return RESULT_FAILURE;
  }
  if (id == root && root == "root" && (type == "onedrive" || type == "onedrivebusiness")) {
    RepoObject shared;
    shared.name = "Shared with Me";
    shared.id = kSharedWithMe;
    shared.isdir = 1;
    shared.permissions = 0550;
    shared.mtime = static_cast<int32_t>(platform::unix_now());
    listed.push_back(std::move(shared));
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::find_sharepoint_site(std::vector<RepoObject>& entries) {
  std::string region = option(options, "region");
  if (region.empty()) {
    region = "/";
    options["region"] = region;
  }
  const std::vector<std::string> sites = pieces_of(region, ',');
  if (sites.size() == 1) return list_sharepoint_drives("sites@" + sites[0], entries);
  std::vector<RepoObject> folders;
  for (const std::string& site : sites) {
    if (site.empty()) continue;
    RepoObject ro;
    ro.name = site == "/" ? "Team Site" : replace_all(site.starts_with("/") ? site.substr(1) : site, "/", " - ");
    ro.id = "site@" + site;
    ro.isdir = 1;
    ro.permissions = 0550;
    ro.parent_id = "root";
    ro.mtime = static_cast<int32_t>(platform::unix_now());
    ro.path = "/" + ro.name;
    folders.push_back(std::move(ro));
  }
  entries.insert(entries.end(), folders.begin(), folders.end());
  return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::all_pages(std::string url, int interactive, std::vector<nlohmann::json>* values) {
  std::vector<nlohmann::json> gathered;
  while (!url.empty()) {
    const HTTPConnectionResponse response = call("GET", url, nullptr, interactive);
    if (!response.ok) return refused(response);
    const nlohmann::json reply = parse_lenient(response.body);
    if (!reply.is_object() || !reply.contains("value") || !reply["value"].is_array()) {
      core::http_log()->info("OneDrive collection %v: reply without a value list", url);
      return RESULT_FAILURE;
    }
    for (const nlohmann::json& v : reply["value"]) gathered.push_back(v);
    const nlohmann::json next = reply.value("@odata.nextLink", nlohmann::json());
    if (next.is_string() && next.get<std::string>() == url) {
      core::http_log()->info("OneDrive collection %v: the same page again", url);
      return RESULT_FAILURE;
    }
    url = next.is_string() ? next.get<std::string>() : std::string();
  }
  *values = std::move(gathered);
  return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::list_sharepoint_drives(const std::string& id, std::vector<RepoObject>& entries) {
  const std::vector<std::string> pieces = pieces_of(id, '@');
  if (pieces.size() < 2 || pieces[1].empty()) return RESULT_NOT_FOUND;
  std::vector<nlohmann::json> values;
  // A refused library listing is an error, never an empty folder.
  if (ConnectionResult got = all_pages(libraries_url(pieces[1]), 1, &values); !got.ok()) return got;
  std::vector<RepoObject> drives;
  try {
    for (const nlohmann::json& drive : values) drives.push_back(drive_from_json(drive));
  } catch (const nlohmann::json::exception&) {
    return RESULT_FAILURE;
  }
  {
    // The change feed follows every library shown; a library keeps its place in the cursor.
    std::lock_guard lock(feed_mutex_);
    for (const RepoObject& d : drives) {
      const std::string drive = d.id.substr(d.id.find('|') + 1);
      if (std::find(feed_drives_.begin(), feed_drives_.end(), drive) == feed_drives_.end()) {
        feed_drives_.push_back(drive);
      }
    }
  }
  entries.insert(entries.end(), drives.begin(), drives.end());
  return ConnectionResultSuccess();
}

std::string OneDriveConnection::libraries_url(const std::string& site) {
  const std::string host = option(options, "host");
  if (site == "/") return host + "/_api/v2.0/drives";
  return site.starts_with("/") ? host + site + "/_api/v2.0/drives" : host + "/sites/" + site + "/_api/v2.0/drives";
}

ConnectionResult OneDriveConnection::list_changes(std::vector<RepoObject>& entries, std::string* cursor) {
  if (cursor == nullptr) return ConnectionResultError();
  std::vector<std::string> drives;
  {
    std::lock_guard lock(feed_mutex_);
    drives = feed_drives_;
  }
  if (drives.empty()) return ConnectionResultError();
  const bool latest = *cursor == "latest";
  const std::vector<std::string> tokens = latest ? std::vector<std::string>() : pieces_of(*cursor, '|');
  std::vector<std::string> next(drives.size());
  std::vector<RepoObject> changed;
  for (size_t i = 0; i < drives.size(); ++i) {
    const std::string& drive = drives[i];
    // A library without a token (listed after the cursor was made) starts from the beginning.
    const std::string token = i < tokens.size() ? tokens[i] : std::string();
    next[i] = token;
    std::string url = token;
    if (!token.starts_with("https://")) {
      url = api_base_ + "/drives/" + drive + "/root/oneDrive.delta";
      if (!token.empty()) url += "?token=" + url_escape(token);
    }
    HTTPConnectionResponse response = call("GET", url, nullptr, 1);
    const nlohmann::json reply = parse_lenient(response.body);
    // A failed or unreadable page keeps the library's place, so nothing between is lost.
    if (!response.ok || !reply.is_object()) {
      core::http_log()->info("OneDrive changes of %v: answered %v", drive, response.code);
      continue;
    }
    core::http_log()->info("%v", replace_all(response.body, "\"", "\\\""));
    std::vector<RepoObject> page;
    try {
      std::lock_guard lock(feed_mutex_);
      std::string& root = feed_roots_[drive];
      if (reply.contains("value")) {
        for (const nlohmann::json& item : reply.at("value")) {
          RepoObject ro = ro_from_json(item);
          if (ro.isdir) ro.last_poll = platform::unix_now();
          if (ro.parent_id.empty()) {
            // The library's root: its children follow, on this page or a later one.
            if (ro.name == "root") root = ro.id;
            continue;
          }
          if (ro.parent_id == root) ro.parent_id = "root|" + drive;
          page.push_back(std::move(ro));
        }
      }
      std::string link;
      for (const char* name : {"@odata.nextLink", "@odata.deltaLink"}) {
        if (reply.contains(name)) link = reply[name].get<std::string>();
      }
      if (!link.empty()) next[i] = link;
    } catch (const nlohmann::json::exception& e) {
      core::http_log()->info("OneDrive changes of %v: malformed item: %v", drive, e.what());
      continue;
    }
    changed.insert(changed.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  *cursor = join_strings(next.begin(), next.end(), "|", "");
  entries.insert(entries.end(), std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()));
  return ConnectionResultError();
}

ConnectionResult OneDriveConnection::list_versions(const std::string& path, const std::string& id,
                                                   std::vector<RepoObject>& entries) {
  auto [item, drive] = split_id(id);
  std::vector<nlohmann::json> values;
  if (ConnectionResult got = all_pages(api_base_ + "/drives/" + drive + "/items/" + item + "/versions", 0, &values);
      !got.ok()) {
    return got;
  }
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::vector<RepoObject> versions;
  try {
    for (const nlohmann::json& v : values) {
      RepoObject ro;
      const std::string when = v.at("lastModifiedDateTime").get<std::string>();
      ro.name = replace_all(name + when, ":", "-");
      ro.size = v.at("size").get<int64_t>();
      ro.permissions = 0555;
      ro.mtime = static_cast<int32_t>(parse_iso8601(when));
      ro.id = v.at("@content.downloadUrl").get<std::string>();
      versions.push_back(std::move(ro));
    }
  } catch (const nlohmann::json::exception&) {
    return RESULT_FAILURE;
  }
  entries.insert(entries.end(), versions.begin(), versions.end());
  return ConnectionResultSuccess();
}

ConnectionResult OneDriveConnection::mkdir(std::string name, std::string parent, int32_t /*mtime*/) {
  name = sanitized_name(name);
  auto [item, drive] = split_id(parent);
  if (item.empty()) item = root_id();
  const nlohmann::json body = {{"name", name}, {"folder", nlohmann::json::object()},
                               {"@name.conflictBehavior", "replace"}};
  HTTPConnectionResponse response = call("POST", api_base_ + "/drives/" + drive + "/items/" + item + "/children", body);
  if (!response.ok) return refused(response);
  try {
    return ConnectionResult(ro_from_json(nlohmann::json::parse(response.body)));
  } catch (const nlohmann::json::exception&) {
    return RESULT_FAILURE;
  }
}

ConnectionResult OneDriveConnection::upload(std::string path, std::string /*id*/, std::string parent_id,
                                            std::shared_ptr<CacheFD> fd, bool* cancel) {
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fd->bytes_present(), 0));
  if (size < kSessionThreshold) {
    const std::string name = sanitize_name(base_name(path));
    auto [item, drive] = split_id(parent_id);
    if (item.empty()) item = root_id();
    fd->set_position(0);
    ReadStream stream(path, cancel);
    stream.fd = fd;
    stream.limit = size;
    HTTPConnectionRequest request(api_base_ + "/drives/" + drive + "/items/" + item + "/children/" +
                                  url_escape(name) + "/content");
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    request.upload_stream = &stream;
    request.content_length = static_cast<int64_t>(size);
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (!response.ok) {
      if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
      return refused(response);
    }
    fd->set_uploading(0);
    try {
      return ConnectionResult(ro_from_json(nlohmann::json::parse(response.body)));
    } catch (const nlohmann::json::exception&) {
      return RESULT_FAILURE;
    }
  }
  UploadHandle handle;
  ConnectionResult started_session = start_chunked_upload(path, parent_id, handle);
  if (started_session.code != RESULT_SUCCESS) return started_session;
  for (;;) {
    RepoObject item;
    int status = 0;
    const Piece piece = upload_chunk(handle, fd, cancel, item, status);
    if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
    if (piece == Piece::more) continue;
    if (piece == Piece::done) return ConnectionResult(std::move(item));
    core::http_log()->info("Upload of %v stopped at %v of %v bytes", path, handle.offset, size);
    if (status == 0 || status == 200) return RESULT_FAILURE;
    ConnectionResult failed(status);
    return failed.code == RESULT_SUCCESS ? ConnectionResult(RESULT_FAILURE) : failed;
  }
}

ConnectionResult OneDriveConnection::start_chunked_upload(const std::string& path, const std::string& parent_id,
                                                          UploadHandle& handle) {
  const std::string name = sanitize_name(base_name(path));
  auto [item, drive] = split_id(parent_id);
  if (item.empty()) item = root_id();
  const nlohmann::json body = {{"item", {{"@name.conflictBehavior", "replace"}}}};
  HTTPConnectionResponse response = call(
      "POST", api_base_ + "/drives/" + drive + "/items/" + item + ":/" + url_escape(name) + ":/upload.createSession",
      body);
  if (!response.ok) return refused(response);
  const nlohmann::json reply = parse_lenient(response.body);
  if (reply.is_object() && reply.contains("uploadUrl") && reply["uploadUrl"].is_string()) {
    handle.upload_url = reply["uploadUrl"].get<std::string>();
    return ConnectionResultSuccess();
  }
  core::http_log()->info("Starting chunked session over, deleting temp");
  call("DELETE", api_base_ + "/drive/root:/~temp_" + name, nullptr);
  // A session without an address is a failure, never a stored file.
  return RESULT_FAILURE;
}

OneDriveConnection::Piece OneDriveConnection::upload_chunk(UploadHandle& handle, const std::shared_ptr<CacheFD>& fd,
                                                           bool* cancel, RepoObject& item, int& status) {
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fd->bytes_present(), 0));
  const uint64_t length = handle.offset + kPieceSize <= size ? kPieceSize : size - handle.offset;
  for (int attempt = 1;; ++attempt) {
    // Every attempt sends the piece from its own start, so a repeated piece carries the same bytes.
    fd->set_position(static_cast<int64_t>(handle.offset));
    ReadStream stream("", cancel);
    stream.fd = fd;
    stream.limit = length;
    HTTPConnectionRequest request(handle.upload_url);
    request.method = "PUT";
    request.content_type = "application/octet-stream";
    request.upload_stream = &stream;
    request.content_length = static_cast<int64_t>(length);
    request.headers["Content-Range"] = "bytes " + std::to_string(handle.offset) + "-" +
                                       std::to_string(handle.offset + length - 1) + "/" + std::to_string(size);
    HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
    if (cancel != nullptr && *cancel) return Piece::failed;
    status = response.code;
    const nlohmann::json reply = parse_lenient(response.body);
    if (response.ok && reply.is_object() && stream.bytes_sent == length) {
      if (reply.contains("expirationDateTime")) {
        handle.offset += stream.bytes_sent;
        return Piece::more;
      }
      if (reply.contains("name")) {
        try {
          item = ro_from_json(reply);
        } catch (const nlohmann::json::exception&) {
          return Piece::failed;
        }
        handle.offset += stream.bytes_sent;
        fd->set_uploading(0);
        return Piece::done;
      }
    }
    const bool retry = !response.ok ? transient_status(response.code) : true;
    if (!retry || attempt >= kAttempts) return Piece::failed;
    const int wait = response.code == 429 ? retry_after_seconds(response) : -1;
    if (wait > kOneDriveMaxRetryAfter) return Piece::failed;
    core::http_log()->info("Upload piece at %v answered %v, try #%v", handle.offset, response.code, attempt + 1);
    if (wait >= 0) {
      platform::sleep_for(std::chrono::seconds(wait));
    } else {
      back_off(static_cast<unsigned>(attempt - 1));
      sleep_for_rate();
      reset_sleep();
    }
  }
}

ConnectionResult OneDriveConnection::rename(std::string /*src_path*/, std::string id, std::string src_parent_id,
                                            std::string dst_path, std::string dst_parent_id, bool /*folder*/) {
  auto [item, drive] = split_id(id);
  const std::string old_parent = src_parent_id.empty() ? root_id() : item_id(src_parent_id);
  const std::string new_parent = dst_parent_id.empty() ? root_id() : item_id(dst_parent_id);
  nlohmann::json body = {{"name", base_name(dst_path)}};
  if (old_parent != new_parent) body["parentReference"] = {{"id", new_parent}};
  HTTPConnectionResponse response = call("PATCH", api_base_ + "/drives/" + drive + "/items/" + item, body);
  if (!response.ok) return refused(response);
  try {
    return ConnectionResult(ro_from_json(nlohmann::json::parse(response.body)));
  } catch (const nlohmann::json::exception&) {
    return RESULT_FAILURE;
  }
}

ConnectionResult OneDriveConnection::remove(std::string /*path*/, std::string id, bool /*folder*/) {
  auto [item, drive] = split_id(id);
  HTTPConnectionResponse response = call("DELETE", api_base_ + "/drives/" + drive + "/items/" + item, nullptr);
  if (!response.ok) return refused(response);
  return ConnectionResultSuccess();
}

HTTPConnectionRequest OneDriveConnection::download_request(const std::string& /*path*/, const std::string& id) {
  if (id.starts_with("https://")) return HTTPConnectionRequest(id);
  auto [item, drive] = split_id(id);
  core::http_log()->info("downloading from %v/drives/%v/items/%v/content", api_base_, drive, item);
  return HTTPConnectionRequest(api_base_ + "/drives/" + drive + "/items/" + item + "/content");
}

std::pair<uint64_t, uint64_t> OneDriveConnection::get_quota() {
  constexpr std::pair<uint64_t, uint64_t> kUnknown{UINT64_MAX, UINT64_MAX};
  HTTPConnectionResponse response = call("GET", api_base_ + "/drive", nullptr);
  if (!response.ok) return kUnknown;
  const nlohmann::json reply = parse_lenient(response.body);
  try {
    if (!reply.is_object()) return kUnknown;
    if (reply.contains("id") && reply["id"].is_string()) {
      std::lock_guard lock(drive_mutex_);
      if (drive_id_ == "_") drive_id_ = reply["id"].get<std::string>();
    }
    const nlohmann::json& quota = reply.at("quota");
    // Figures of 0 are reported as they are.
    return {quota.at("remaining").get<uint64_t>(), quota.at("total").get<uint64_t>()};
  } catch (const nlohmann::json::exception& e) {
    core::http_log()->info("OneDrive quota: %v", e.what());
    return kUnknown;
  }
}
