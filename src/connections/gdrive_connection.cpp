#include "connections/cloud_calls.h"
#include "connections/gdrive_connection.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/drive_records.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

constexpr char kApiHost[] = "https://www.googleapis.com/";
constexpr char kGDriveTokenPath[] = "oauth2/v4/token";
// The registration with Google: build settings QORM_GDRIVE_CLIENT_ID / _SECRET, else placeholders.
#ifndef QORM_GDRIVE_CLIENT_SECRET
#define QORM_GDRIVE_CLIENT_SECRET "Rb7_kQm2Lx-Wd9TfHs4Nz8Vc"
#endif
#ifndef QORM_GDRIVE_CLIENT_ID
#define QORM_GDRIVE_CLIENT_ID "4081936257134-k3q9v2m8x7c1n5b6z0l4h2j8g6f3d1s9.apps.googleusercontent.com"
#endif
constexpr char kGDriveClientSecret[] = QORM_GDRIVE_CLIENT_SECRET;
constexpr char kGDriveClientId[] = QORM_GDRIVE_CLIENT_ID;
constexpr char kFolderType[] = "application/vnd.google-apps.folder";
constexpr char kSharedDrives[] = "/Shared Drives";
constexpr size_t kSharedDrivesLength = 14;
constexpr char kGDriveRevisionsPath[] = "/.corvaltine";
constexpr size_t kRevisionsPathLength = 12;
constexpr char kRevisionsId[] = "!!!";



int64_t decimal(const nlohmann::json& value) { return std::stoll(value.get<std::string>(), nullptr, 10); }

RepoObject virtual_folder(const std::string& name, const std::string& id, int32_t permissions) {
  RepoObject ro;
  ro.name = name;
  ro.id = id;
  ro.isdir = 1;
  ro.size = 0;
  ro.permissions = permissions;
  ro.mtime = static_cast<int32_t>(platform::unix_now());
  return ro;
}

// The result of a reply whose body should describe one item: code 0 when it does not.
ConnectionResult item_result(const HTTPConnectionResponse& response) {
  try {
    const nlohmann::json body = parse_lenient(response.body);
    if (!body.is_object() || !body.contains("id")) return RESULT_FAILURE;
    return ConnectionResult(GDriveConnection::ro_from_json(body));
  } catch (const std::exception&) {
    return RESULT_FAILURE;
  }
}

// The reply's "nextPageToken" into `*token` ("" on the last page); false when a token came back unchanged,
// which would ask for the same page again and again.
bool next_page_token(const nlohmann::json& body, std::string* token) {
  const std::string next = body.contains("nextPageToken") && body["nextPageToken"].is_string()
                               ? body["nextPageToken"].get<std::string>()
                               : std::string();
  if (!next.empty() && next == *token) return false;
  *token = next;
  return true;
}

}  // namespace

GDriveConnection::GDriveConnection(DriveRecords* records) : records_(records) {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;  // a web service's listings may trail its changes
  uses_root_path = 1;
  root_folder_id = "root";
  std::lock_guard lock(credentials_mutex);
  token_url = std::string(kApiHost) + kGDriveTokenPath;
  exchange_url = token_url;
  client_secret = kGDriveClientSecret;
  client_id = kGDriveClientId;
}

std::string GDriveConnection::api(const std::string& target) { return kApiHost + target; }

std::string GDriveConnection::cached_root_id() const {
  std::lock_guard lock(cached_mutex_);
  return cached_root_id_;
}

void GDriveConnection::finish_setup() {
  std::lock_guard lock(credentials_mutex);
  auto it = options.find("remotePath");
  if (it != options.end()) path_prefix = it->second;
  if (!path_prefix.empty() && path_prefix.front() != '/') path_prefix.insert(path_prefix.begin(), '/');
}

void GDriveConnection::ensure_authorization() {
  std::lock_guard lock(auth_mutex);
  const bool starting = !started.load() && !start_checked_;
  HTTPConnection::ensure_authorization();
  if (!starting) return;
  start_checked_ = true;
  if (authorized.load() == 0 || cached_root_id() == "root") {
    // Tell an unreachable service from a refused account.
    const HTTPConnectionResponse probe = _perform(HTTPConnectionRequest(api("drive/v3/files/root")), 0, 0);
    if (probe.code == 600) fail_connection_start("Could not connect to Google Drive");
    if (authorized.load() == 0 || probe.code == 401) fail_connection_start("Invalid credentials");
    if (!probe.ok) fail_connection_start("Google Drive answered " + std::to_string(probe.code));
    root_id();
    if (cached_root_id() == "root") fail_connection_start("Google Drive did not name the account's root folder");
  }
  std::string remote;
  {
    std::lock_guard credentials(credentials_mutex);
    remote = path_prefix;
  }
  if (!remote.empty() && remote != "/" && !root_resolved.load()) {
    fail_connection_start("The folder " + remote + " does not exist on Google Drive");
  }
}

HTTPConnectionResponse GDriveConnection::call(const HTTPConnectionRequest& prototype, bool repeatable) {
  HTTPConnectionResponse response;
  bool retried = false;
  for (int attempt = 1;; ++attempt) {
    // A request runs once: each attempt is a fresh copy with its own handle.
    HTTPConnectionRequest request(prototype.url);
    request.method = prototype.method;
    request.query = prototype.query;
    request.headers = prototype.headers;
    request.content_type = prototype.content_type;
    request.json_body = prototype.json_body;
    request.body = prototype.body;
    response = _perform(std::move(request), 1, 0);
    if (response.ok || !transient_status(response.code) || attempt >= kCallAttempts) break;
    if (!repeatable && response.code != 429) break;
    core::http_log()->info("Google Drive answered %v to %v, try #%v", response.code, prototype.url, attempt + 1);
    retried = true;
    back_off(static_cast<unsigned>(attempt - 1));
    sleep_for_rate();
  }
  if (retried) reset_sleep();
  return response;
}

std::string GDriveConnection::root_id() {
  std::lock_guard lock(root_mutex_);
  std::string current = root_folder_id.get();
  if (current != "root") return current;
  const HTTPConnectionResponse response = call(HTTPConnectionRequest(api("drive/v3/files/root")));
  if (!response.ok) return current;
  const nlohmann::json body = parse_lenient(response.body);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return current;
  current = body["id"].get<std::string>();
  root_folder_id = current;
  {
    std::lock_guard cached(cached_mutex_);
    cached_root_id_ = current;
  }
  if (records_ != nullptr) records_->set_root_id(current);
  return current;
}

RepoObject GDriveConnection::ro_from_json(const nlohmann::json& file) {
  RepoObject ro;
  ro.name = file.at("name").get<std::string>();
  const std::string mime = file.contains("mimeType") ? file["mimeType"].get<std::string>() : std::string();
  ro.isdir = mime == kFolderType ? 1 : 0;
  if (!mime.empty() && mime != kFolderType && mime.size() >= 15 &&
      mime.find("vnd.google-apps") != std::string::npos) {
    const std::string link = file.contains("webViewLink") ? file["webViewLink"].get<std::string>() : std::string();
    ro.cache_file = "[InternetShortcut]\nURL=" + link + "\n";
    ro.size = static_cast<int64_t>(ro.cache_file.size());
    ro.name += ".url";
  }
  if (file.contains("modifiedTime")) {
    ro.mtime = static_cast<int32_t>(parse_iso8601(file["modifiedTime"].get<std::string>()));
  }
  if (file.contains("size")) ro.size = decimal(file["size"]);
  if (file.contains("parents") && file["parents"].is_array() && !file["parents"].empty()) {
    ro.parent_id = file["parents"][0].get<std::string>();
  }
  ro.permissions = 0755;
  try {
    if (file.contains("capabilities")) {
      const nlohmann::json& caps = file["capabilities"];
      if (caps.contains("canAddChildren") && caps["canAddChildren"] == false && ro.isdir) ro.permissions = 0555;
      if (caps.contains("canModifyContent") && caps["canModifyContent"] == false && !ro.isdir) {
        ro.permissions = 0444;
      }
    }
  } catch (const nlohmann::json::exception&) {
  }
  if (file.contains("trashed") && file["trashed"] == true) ro.deleted = 1;
  ro.id = file.at("id").get<std::string>();
  return ro;
}

void GDriveConnection::keep_latest(std::map<std::string, RepoObject>& by_name, RepoObject entry) {
  auto it = by_name.find(entry.name);
  if (it == by_name.end()) {
    by_name.emplace(entry.name, std::move(entry));
  } else if (entry.mtime > it->second.mtime) {
    it->second = std::move(entry);
  }
}

ConnectionResult GDriveConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  // The revisions view.
  bool in_revisions = false;
  if (!standalone_mode) {
    if (id.starts_with(kRevisionsId)) return list_revisions(id.substr(3), entries);
    if (path.compare(0, kRevisionsPathLength, kGDriveRevisionsPath) == 0) {
      path.erase(0, kRevisionsPathLength);
      in_revisions = true;
    }
  }

  // Shared-drive mode.
  std::string prefix;
  {
    std::lock_guard lock(credentials_mutex);
    prefix = path_prefix;
  }
  const bool prefix_shared = prefix.starts_with(kSharedDrives);
  std::string drive_id;
  if (prefix_shared && prefix.size() > 16 && root_resolved.load()) {
    drive_id = root_folder_id.get();
  } else if ((prefix_shared && path.size() > 1 && path != kSharedDrives) ||
             (path.starts_with(kSharedDrives) && path.size() > kSharedDrivesLength)) {
    std::string rest = prefix_shared ? path : path.substr(kSharedDrivesLength);
    const size_t start = rest.starts_with("/") ? 1 : 0;
    const size_t end = rest.find('/', start);
    const std::string component = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string row_path = prefix_shared ? "/" + component : std::string(kSharedDrives) + "/" + component;
    const std::optional<std::string> id = records_ != nullptr ? records_->stored_id(row_path) : std::nullopt;
    if (!id) return ConnectionResult(RESULT_FAILURE);
    drive_id = *id;
    path = end == std::string::npos ? std::string() : rest.substr(end);
  }
  const bool shared_mode = !drive_id.empty();

  std::string query;
  if (path.empty() && shared_mode) {
    query = "'" + drive_id + "' in parents and trashed = false";
  } else {
    if (path.empty()) id = root_id();
    if (id == "sharedWithMe") {
      query = "sharedWithMe = true and trashed = false and not '" + cached_root_id() + "' in parents";
    } else if (id == "teamDrives") {
      return list_shared_drives(entries);
    } else {
      query = "'" + id + "' in parents and trashed = false";
    }
  }

  std::map<std::string, RepoObject> by_name;
  std::string page_token;
  do {
    HTTPConnectionRequest request(api("drive/v3/files"));
    request.query = {{"q", query}, {"pageSize", "1000"}, {"supportsTeamDrives", "true"}, {"fields", "*"}};
    if (shared_mode) {
      request.query["teamDriveId"] = drive_id;
      request.query["includeTeamDriveItems"] = "true";
      request.query["corpora"] = "teamDrive";
    }
    if (!page_token.empty()) request.query["pageToken"] = page_token;
    const HTTPConnectionResponse response = call(request);
    if (!response.ok) return ConnectionResult(response.code);
    const nlohmann::json body = parse_lenient(response.body);
    // A success whose body is no listing is no empty folder.
    if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) {
      core::http_log()->info("Google Drive listing of %v: the reply is no listing", path);
      return ConnectionResult(RESULT_FAILURE);
    }
    try {
      for (const nlohmann::json& file : body["files"]) {
        RepoObject ro = ro_from_json(file);
        if (in_revisions && !ro.isdir) {
          ro.isdir = 1;
          ro.id = kRevisionsId + ro.id;
        }
        keep_latest(by_name, std::move(ro));
      }
      page_token = body.contains("nextPageToken") && body["nextPageToken"].is_string()
                       ? body["nextPageToken"].get<std::string>()
                       : std::string();
    } catch (const std::exception& e) {
      core::http_log()->info("Google Drive listing of %v: malformed entry (%v)", path, e.what());
      return ConnectionResult(RESULT_FAILURE);
    }
  } while (!page_token.empty());

  for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));

  if (path.empty() && !shared_mode && root_id() == cached_root_id()) {
    if (!in_revisions && !standalone_mode) entries.push_back(virtual_folder(".corvaltine", "corvaltine", 0550));
    entries.push_back(virtual_folder("Shared with Me", "sharedWithMe", 0550));
    if (!standalone_mode) entries.push_back(virtual_folder("Shared Drives", "teamDrives", 0550));
  }
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::list_shared_drives(std::vector<RepoObject>& entries) {
  // Every page, gathered apart: a failed page leaves no short list.
  std::vector<RepoObject> found;
  std::string page_token;
  do {
    HTTPConnectionRequest request(api("drive/v3/teamdrives"));
    request.query = {{"pageSize", "100"}, {"fields", "*"}};
    if (!page_token.empty()) request.query["pageToken"] = page_token;
    const HTTPConnectionResponse response = call(request);
    if (!response.ok) return ConnectionResult(response.code);
    const nlohmann::json body = parse_lenient(response.body);
    if (!body.is_object() || !body.contains("teamDrives") || !body["teamDrives"].is_array()) {
      return ConnectionResult(RESULT_FAILURE);
    }
    try {
      for (const nlohmann::json& drive : body["teamDrives"]) {
        found.push_back(
            virtual_folder(drive.at("name").get<std::string>(), drive.at("id").get<std::string>(), 0775));
      }
    } catch (const std::exception&) {
      return ConnectionResult(RESULT_FAILURE);
    }
    if (!next_page_token(body, &page_token)) return ConnectionResult(RESULT_FAILURE);
  } while (!page_token.empty());
  entries.insert(entries.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

ConnectionResult GDriveConnection::list_revisions(const std::string& file_id, std::vector<RepoObject>& entries) {
  std::vector<RepoObject> found;
  std::string page_token;
  do {
    HTTPConnectionRequest request(api("drive/v3/files/" + file_id + "/revisions"));
    request.query = {{"fields", "kind,nextPageToken,revisions(id,modifiedTime,originalFilename,size)"}};
    if (!page_token.empty()) request.query["pageToken"] = page_token;
    const HTTPConnectionResponse response = call(request);
    if (!response.ok) return ConnectionResult(response.code);
    const nlohmann::json body = parse_lenient(response.body);
    if (!body.is_object()) return ConnectionResult(RESULT_FAILURE);
    try {
      if (body.contains("revisions")) {
        for (const nlohmann::json& rev : body["revisions"]) {
          RepoObject ro;
          const std::string modified = rev.at("modifiedTime").get<std::string>();
          const std::string original = rev.at("originalFilename").get<std::string>();
          ro.mtime = static_cast<int32_t>(parse_iso8601(modified));
          const size_t dot = original.rfind('.');
          ro.name = dot == std::string::npos
                        ? original + " - " + modified
                        : original.substr(0, dot) + " - " + modified + "." + original.substr(dot + 1);
          ro.name = replace_all(ro.name, ":", "-");
          ro.size = rev.contains("size") ? decimal(rev["size"]) : 0;
          ro.permissions = 0550;
          ro.isdir = 0;
          ro.id = file_id + "|" + rev.at("id").get<std::string>();
          found.push_back(std::move(ro));
        }
      }
    } catch (const std::exception&) {
      return ConnectionResult(RESULT_FAILURE);
    }
    if (!next_page_token(body, &page_token)) return ConnectionResult(RESULT_FAILURE);
  } while (!page_token.empty());
  entries.insert(entries.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

std::string GDriveConnection::remote_name(const std::string& path) {
  std::string name = base_name(path);
  if (name.ends_with(".webloc")) name.resize(name.size() - 7);
  if (name.ends_with(".url")) name.resize(name.size() - 4);
  return name;
}

std::string GDriveConnection::upload_prefix(const nlohmann::json& metadata) {
  return std::string("--") + kBoundary + "\nContent-Type: application/json; charset=UTF-8\n\n" + metadata.dump() +
         "\n\n--" + kBoundary + "\n\n";
}

ConnectionResult GDriveConnection::upload(std::string path, std::string id, std::string parent_id,
                                          std::shared_ptr<CacheFD> fd, bool* cancel) {
  const bool create = id.empty() || is_temp_id(id);
  HTTPConnectionRequest request(api(create ? "upload/drive/v3/files" : "upload/drive/v3/files/" + id));
  request.method = create ? "POST" : "PATCH";
  request.query = {{"uploadType", "multipart"}, {"supportsTeamDrives", "true"}, {"fields", "*"}};
  request.content_type = std::string("multipart/related;boundary=") + kBoundary;

  // nlohmann's objects keep their keys sorted, and dump() is compact.
  nlohmann::json metadata = nlohmann::json::object();
  const std::string name = base_name(path);
  if (auto mime = mime_type_for(name)) metadata["mimeType"] = std::string(*mime);
  metadata["modifiedTime"] = format_iso8601_frac(fd->mtime());
  metadata["name"] = name;
  if (create) metadata["parents"] = nlohmann::json::array({parent_id});

  ReadStream stream(path, cancel);
  stream.fd = fd;
  stream.prefix = upload_prefix(metadata);
  stream.suffix = std::string("\n--") + kBoundary + "--";
  fd->set_position(0);
  const int64_t present = fd->bytes_present();
  // A file still being written goes out chunked, as long as the writer goes on.
  if (!fd->has_queue() && present >= 0) {
    stream.limit = static_cast<uint64_t>(present);
    request.content_length = static_cast<int64_t>(stream.prefix.size() + stream.suffix.size()) + present;
  }
  request.upload_stream = &stream;
  const HTTPConnectionResponse response = _perform(std::move(request), 1, 0);
  if (response.ok) {
    fd->set_uploading(0);
    ConnectionResult result = item_result(response);
    if (!result.ok()) fd->set_failed(1);
    return result;
  }
  fd->set_failed(1);
  if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
  if (response.code == 404) return RESULT_NOT_FOUND;
  core::http_log()->info("Upload error: %v", response.body);
  return ConnectionResult(response.code);
}

ConnectionResult GDriveConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
  HTTPConnectionRequest request(api("drive/v3/files"));
  request.method = "POST";
  request.query = {{"supportsTeamDrives", "true"}, {"fields", "*"}};
  request.json_body = {{"mimeType", kFolderType},
                       {"parents", nlohmann::json::array({parent})},
                       {"name", name},
                       {"modifiedTime", format_iso8601_frac(mtime)}};
  const HTTPConnectionResponse response = call(request, false);
  if (response.ok) return item_result(response);
  if (response.code == 404) return RESULT_NOT_FOUND;
  return ConnectionResult(response.code);
}

ConnectionResult GDriveConnection::rename(std::string /*src_path*/, std::string id, std::string src_parent_id,
                                          std::string dst_path, std::string dst_parent_id, bool /*folder*/) {
  HTTPConnectionRequest request(api("drive/v3/files/" + id));
  request.method = "PATCH";
  request.json_body = {{"name", remote_name(dst_path)}};
  request.query = {{"supportsTeamDrives", "true"}, {"fields", "*"}};
  if (dst_parent_id != src_parent_id) {
    request.query["addParents"] = dst_parent_id;
    request.query["removeParents"] = src_parent_id;
  }
  const HTTPConnectionResponse response = call(request);
  if (response.ok) return item_result(response);
  return ConnectionResult(response.code);
}

ConnectionResult GDriveConnection::remove(std::string /*path*/, std::string id, bool /*folder*/) {
  HTTPConnectionRequest request(api("drive/v3/files/" + id));
  request.method = "PATCH";
  request.json_body = {{"trashed", true}};
  request.query = {{"supportsTeamDrives", "true"}};
  const HTTPConnectionResponse response = call(request);
  if (response.ok) return ConnectionResultSuccess();
  return ConnectionResult(response.code);
}

HTTPConnectionRequest GDriveConnection::download_request(const std::string& /*path*/, const std::string& id) {
  const size_t bar = id.find('|');
  const std::string target = bar == std::string::npos
                                 ? "drive/v3/files/" + id
                                 : "drive/v3/files/" + id.substr(0, bar) + "/revisions/" + id.substr(bar + 1);
  HTTPConnectionRequest request(api(target));
  request.query = {{"supportsTeamDrives", "true"}, {"alt", "media"}};
  return request;
}

std::pair<uint64_t, uint64_t> GDriveConnection::get_quota() {
  std::pair<uint64_t, uint64_t> quota{0, 0};
  HTTPConnectionRequest request(api("drive/v3/about"));
  request.query = {{"fields", "*"}};
  const HTTPConnectionResponse response = call(request);
  if (!response.ok) return quota;
  try {
    const nlohmann::json body = parse_lenient(response.body);
    if (body.is_object() && body.contains("storageQuota")) {
      const nlohmann::json& q = body["storageQuota"];
      const uint64_t total = q.contains("limit") ? static_cast<uint64_t>(decimal(q["limit"])) : kDefaultLimit;
      const uint64_t used = static_cast<uint64_t>(decimal(q.at("usage")));
      quota = {used > total ? 0 : total - used, total};
    }
  } catch (const std::exception& e) {
    core::http_log()->info("Google Drive quota: malformed reply (%v)", e.what());
    return {0, 0};
  }
  if (quota.first == 0) quota.first = quota.second;
  return quota;
}

ConnectionResult GDriveConnection::listdirfull(std::vector<RepoObject>& entries, std::string& token) {
  std::lock_guard lock(root_mutex_);
  HTTPConnectionRequest request(api("drive/v3/files"));
  request.query = {{"pageSize", "10"},
                   {"q", "trashed=false"},
                   {"fields",
                    "files(name,size,mimeType,modifiedTime,id,capabilities,parents,trashed,webViewLink),"
                    "nextPageToken,incompleteSearch"}};
  if (!token.empty()) request.query["pageToken"] = token;
  const HTTPConnectionResponse response = call(request);
  core::http_log()->info("made request: %v", token);
  if (!response.ok) return ConnectionResult(response.code);
  core::http_log()->info("%v", response.body);
  const nlohmann::json body = parse_lenient(response.body);
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) return RESULT_FAILURE;
  std::map<std::string, RepoObject> by_name;
  try {
    for (const nlohmann::json& file : body["files"]) keep_latest(by_name, ro_from_json(file));
  } catch (const std::exception&) {
    return RESULT_FAILURE;
  }
  for (auto& [name, ro] : by_name) entries.push_back(std::move(ro));
  return ConnectionResultSuccess();
}

std::string GDriveConnection::get_start_page_token() {
  const HTTPConnectionResponse response =
      call(HTTPConnectionRequest(api("drive/v2/changes/startPageToken?fields=*")));
  if (!response.ok) return std::string();
  const nlohmann::json body = parse_lenient(response.body);
  if (!body.is_object() || !body.contains("startPageToken") || !body["startPageToken"].is_string()) {
    return std::string();
  }
  return body["startPageToken"].get<std::string>();
}

ConnectionResult GDriveConnection::list_changes(std::vector<RepoObject>& entries, std::string* token) {
  if (token == nullptr) return ConnectionResultError();
  if (*token == "latest") *token = get_start_page_token();
  HTTPConnectionRequest request(api("drive/v3/changes?fields=*&pageToken=" + *token));
  const HTTPConnectionResponse response = _perform(std::move(request), 1, 1);
  if (!response.ok) return ConnectionResultError();
  const nlohmann::json body = parse_lenient(response.body);
  if (!body.is_object()) return ConnectionResultError();
  std::fputs(replace_all(response.body, "\"", "\\\"").c_str(), stderr);
  try {
    if (body.contains("changes")) {
      for (const nlohmann::json& change : body["changes"]) {
        if (change.contains("drive")) continue;
        RepoObject ro;
        if (change.contains("removed") && change["removed"] == true) {
          ro.id = change.at("fileId").get<std::string>();
          ro.deleted = 1;
        } else if (change.contains("file")) {
          ro = ro_from_json(change["file"]);
        }
        entries.push_back(std::move(ro));
      }
    }
    if (body.contains("nextPageToken")) *token = body["nextPageToken"].get<std::string>();
    if (body.contains("newStartPageToken")) *token = body["newStartPageToken"].get<std::string>();
  } catch (const std::exception&) {
  }
  return ConnectionResultError();
}
