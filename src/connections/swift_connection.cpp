#include "connections/cloud_calls.h"
#include "connections/swift_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/network_state.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

// hubiC's registered OAuth2 client.
constexpr char kHubicClientId[] = "api_hubic_Qn4Vx8Kp2Lm6Rt0Wy3Zb7Cd1Fg5Hj9Sa";
constexpr char kHubicClientSecret[] = "Zt3Qw8Er5Ty1Ui7Op4As9Df2Gh6Jk0LzXc3Vb8Nm5Qa1Ws7Ed4Rf9Tg2Yh6Uj0Ik";
constexpr char kHubicScope[] = "usage.r,account.r,getAllLinks.r,credentials.r,activate.w,links.drw";
// Swift's own default largest object, used when the server does not say.
constexpr int64_t kDefaultObjectLimit = 5'368'709'122;
// A runaway listing (a server that repeats its last page) stops here.


// A failed reply as a result: the code of its status, never a success (a 401 maps to 10 otherwise).
ConnectionResult swift_failure(int status) {
  ConnectionResult result(status);
  if (result.ok()) result.code = RESULT_FAILURE;
  return result;
}

// The text after the last "/" unless that "/" is the first character.
std::string last_component(const std::string& text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0) return text;
  return text.substr(slash + 1);
}

// "/c/a/b" -> container "c", object name "a/b".
void split_path(const std::string& full_path, std::string* container, std::string* name) {
  const size_t slash = full_path.find('/', 1);
  *container = full_path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  *name = slash == std::string::npos ? std::string() : full_path.substr(slash + 1);
}

// An absolute http(s) URL that libcurl can take apart.
bool usable_url(const std::string& url) {
  CURLU* u = curl_url();
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  const bool web = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                   (std::string(scheme) == "http" || std::string(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(u);
  return web;
}

RepoObject made(const std::string& path, int isdir, int64_t size) {
  RepoObject o;
  o.name = base_name(path);
  o.isdir = isdir;
  o.size = size;
  o.mtime = now_seconds();
  o.permissions = 0755;
  o.path = path;
  return o;
}

}  // namespace

SwiftConnection::SwiftConnection() {
  auth_type = AUTH_KEYSTONE;
  lists_late = 1;  // a container's listing follows its objects' changes
  buckets_at_root = 1;
  tenant = "blank";
  region = "blank";
}

void SwiftConnection::finish_setup() {
  bool hubic = false;
  {
    std::lock_guard lock(credentials_mutex);
    auto get = [this](const char* key) {
      auto it = options.find(key);
      return it == options.end() ? std::string() : it->second;
    };
    keystone_user = get("username");
    if (options.contains("tenant")) tenant = get("tenant");
    if (options.contains("region")) region = get("region");
    auth_url = get("host");
    if (auth_url.find("1.0") == std::string::npos) {
      auth_url += "/tokens";
    } else {
      auth_type = AUTH_SWIFT_V1;
    }
    preserves_mtime = 0;
    path_prefix.clear();
    if (options.contains("remotePath")) {
      path_prefix = get("remotePath");
      if (!path_prefix.empty() && path_prefix[0] != '/') path_prefix = "/" + path_prefix;
    }
    while (path_prefix.size() > 1 && path_prefix.back() == '/') path_prefix.pop_back();
    if (path_prefix == "/") path_prefix.clear();
    if (get("type") == "hubic" || UrlParts(auth_url).host.find(kHubicDomain) != std::string::npos) {
      hubic = true;
      auth_type = AUTH_HUBIC;
      token_url = kHubicTokenUrl;
      client_secret = kHubicClientSecret;
      client_id = kHubicClientId;
      scope = kHubicScope;
      path_prefix = "/default";
    }
  }
  if (hubic) return;  // the OAuth2 login asks for its refresh token itself
  const std::string answer = prompt_credentials();
  std::lock_guard lock(credentials_mutex);
  keystone_password = answer;
}

std::string SwiftConnection::prefix() const {
  std::lock_guard lock(credentials_mutex);
  return path_prefix;
}

std::string SwiftConnection::url_for(const std::string& full_path) {
  std::string base;
  {
    std::lock_guard lock(credentials_mutex);
    base = storage_url;
  }
  if (base.empty()) {
    // The storage URL comes with the login: log in before the first request is addressed.
    try {
      ensure_authorization();
    } catch (...) {
      // The request goes out unaddressed and fails as unauthorized.
    }
    std::lock_guard lock(credentials_mutex);
    base = storage_url;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + url_escape(full_path);
}

void SwiftConnection::ensure_authorization() {
  std::lock_guard auth_lock(auth_mutex);
  const bool starting = !started.load();
  std::string login_error;
  try {
    HTTPConnection::ensure_authorization();
  } catch (...) {
    if (start_failed_) throw;  // the start check has said why already
    login_error = "unreadable reply";
  }
  bool deferred = false;
  std::string host;
  {
    std::lock_guard lock(credentials_mutex);
    deferred = options.count("deferAuthorization") != 0;
    host = UrlParts(auth_type.load() == AUTH_HUBIC ? std::string(kHubicCredentialsUrl) : auth_url).host;
  }
  if (!starting || start_checked_ || deferred) {
    if (!login_error.empty()) throw std::runtime_error("login failed: " + login_error);
    return;
  }
  start_checked_ = true;
  if (authorized.load() != 0 && login_error.empty()) return;
  if (network_online.load() == 0 || !usable_url(auth_type.load() == AUTH_HUBIC ? kHubicCredentialsUrl : auth_url)) {
    fail_connection_start("Could not connect to " + (host.empty() ? auth_url : host), 0);
  }
  if (!login_error.empty()) fail_connection_start("The login service " + host + " answered with an " + login_error, 0);
  fail_connection_start("Invalid credentials", 0);
}

void SwiftConnection::resolve_root() {
  {
    std::lock_guard lock(credentials_mutex);
    if (started.load() || options.count("deferAuthorization") != 0) return;
  }
  std::vector<RepoObject> entries;
  const ConnectionResult r = listdir("/", "", entries);
  if (r.ok()) return;
  std::string host;
  {
    std::lock_guard lock(credentials_mutex);
    host = UrlParts(storage_url.empty() ? auth_url : storage_url).host;
  }
  std::string why;
  switch (r.code) {
    case RESULT_TRANSPORT:
      why = "Could not connect to " + host;
      break;
    case RESULT_FORBIDDEN: why = "Access to " + (prefix().empty() ? "/" : prefix()) + " is forbidden"; break;
    case RESULT_NOT_FOUND: why = "No such container or folder: " + prefix(); break;
    default:
      why = authorized.load() == 0 ? "Invalid credentials"
                                   : "The Swift server could not list the drive (" + std::to_string(r.code) + ")";
      break;
  }
  start_failed_ = true;
  fail_connection_start(why);
}

// ---- Listings

bool SwiftConnection::ro_from_json(const nlohmann::json& e, RepoObject& o, std::string* error) {
  auto bytes = [&](int64_t* out) {
    if (!e.contains("bytes")) {
      *out = 0;
      return true;
    }
    const nlohmann::json& b = e.at("bytes");
    if (b.is_number_integer()) {
      *out = b.get<int64_t>();
    } else if (b.is_number_float()) {
      *out = static_cast<int64_t>(b.get<double>());
    } else {
      *error = std::string("\"bytes\" is ") + b.type_name();
      return false;
    }
    return true;
  };
  auto text = [&](const char* key, std::string* out) {
    if (!e.contains(key) || !e.at(key).is_string()) {
      *error = std::string("\"") + key + "\" is not a string";
      return false;
    }
    *out = e.at(key).get<std::string>();
    return true;
  };
  if (!e.is_object()) {
    *error = std::string("element is ") + e.type_name();
    return false;
  }
  o = RepoObject();
  o.permissions = 0755;
  if (e.contains("count")) {
    if (!text("name", &o.name) || !bytes(&o.size)) return false;
    o.isdir = 1;
    o.mtime = now_seconds();
    return true;
  }
  if (e.contains("subdir")) {
    std::string subdir;
    if (!text("subdir", &subdir)) return false;
    if (!subdir.empty() && subdir.back() == '/') subdir.pop_back();
    o.name = last_component(subdir);
    o.isdir = 1;
    o.mtime = now_seconds();
    return true;
  }
  std::string name, modified;
  if (!text("name", &name) || !bytes(&o.size) || !text("last_modified", &modified)) return false;
  o.name = last_component(name);
  o.isdir = e.contains("content_type") && e.at("content_type") == "application/directory" ? 1 : 0;
  if (o.isdir) o.size = 0;
  o.mtime = static_cast<int32_t>(parse_iso8601(modified));
  return true;
}

ConnectionResult SwiftConnection::list_all(const std::string& url, std::map<std::string, std::string> query,
                                           std::vector<nlohmann::json>& elements) {
  query["format"] = "json";
  // With a known page size a short page is the last one; otherwise an empty page ends the listing.
  int64_t page_size = listing_page_size.load();
  if (page_size <= 0) {
    read_info();
    page_size = page_limit_.load();
  }
  if (page_size > 0) query["limit"] = std::to_string(page_size);
  std::string marker;
  for (int page = 0; page < kMaxListingPages; ++page) {
    HTTPConnectionRequest request(url);
    request.query = query;
    if (!marker.empty()) request.query["marker"] = marker;
    const HTTPConnectionResponse r = _perform(std::move(request), 1);
    if (!r.ok) return swift_failure(r.code);
    if (r.code == 204) return RESULT_SUCCESS;  // an empty container or account
    nlohmann::json json = nlohmann::json::parse(r.body, nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
      core::http_log()->warn("listing of %v is not a JSON array: %v", url, r.body.substr(0, 200));
      return RESULT_FAILURE;
    }
    if (json.empty()) return RESULT_SUCCESS;
    // The next page starts after the last name of this one (a name prefix under a delimiter included).
    const nlohmann::json& last = json.back();
    std::string next;
    if (last.is_object() && last.contains("subdir") && last.at("subdir").is_string()) {
      next = last.at("subdir").get<std::string>();
    } else if (last.is_object() && last.contains("name") && last.at("name").is_string()) {
      next = last.at("name").get<std::string>();
    }
    const int64_t count = static_cast<int64_t>(json.size());
    for (nlohmann::json& e : json) elements.push_back(std::move(e));
    if (page_size > 0 && count < page_size) return RESULT_SUCCESS;
    if (next.empty() || next == marker) return RESULT_FAILURE;
    marker = next;
  }
  return RESULT_FAILURE;
}

ConnectionResult SwiftConnection::listdir(std::string path, std::string, std::vector<RepoObject>& entries) {
  if (path.empty()) path = "/";  // the file system names its root ""
  std::string full = prefix() + (path == "/" && !prefix().empty() ? std::string() : path);
  if (full.empty()) full = "/";
  if (full.size() < 2) return list_containers(full, entries);
  return listfolder(full, entries);
}

ConnectionResult SwiftConnection::list_containers(const std::string&, std::vector<RepoObject>& entries) {
  std::vector<nlohmann::json> elements;
  const ConnectionResult r = list_all(url_for("/"), {}, elements);
  if (!r.ok()) return r;
  std::vector<RepoObject> found;
  for (const nlohmann::json& e : elements) {
    RepoObject o;
    std::string error;
    if (!ro_from_json(e, o, &error)) {
      core::http_log()->warn("container listing: %v", error);
      return RESULT_FAILURE;
    }
    if (!o.name.empty()) found.push_back(std::move(o));
  }
  entries.insert(entries.end(), found.begin(), found.end());
  return RESULT_SUCCESS;
}

ConnectionResult SwiftConnection::listfolder(const std::string& path, std::vector<RepoObject>& entries) {
  std::string container, rest;
  split_path(path, &container, &rest);
  std::map<std::string, std::string> query{{"delimiter", "/"}};
  if (!rest.empty()) query["prefix"] = rest + "/";
  std::vector<nlohmann::json> elements;
  const ConnectionResult r = list_all(url_for("/" + container), query, elements);
  if (!r.ok()) return r;
  core::http_log()->info("listing of %v: %v entries", path, elements.size());
  std::vector<RepoObject> found;
  std::map<std::string, size_t> by_name;
  for (const nlohmann::json& e : elements) {
    RepoObject o;
    std::string error;
    if (!ro_from_json(e, o, &error)) {
      core::http_log()->warn("listing of %v: %v", path, error);
      return RESULT_FAILURE;
    }
    if (o.name.empty()) continue;
    // A folder's marker object and the name prefix of its contents are one folder; the marker keeps its time.
    if (auto it = by_name.find(o.name); it != by_name.end()) {
      RepoObject& seen = found[it->second];
      if (seen.isdir && o.isdir && e.contains("subdir")) continue;
      if (seen.isdir && o.isdir) {
        seen = o;
        continue;
      }
    }
    by_name[o.name] = found.size();
    found.push_back(std::move(o));
  }
  entries.insert(entries.end(), found.begin(), found.end());
  return RESULT_SUCCESS;
}

// ---- Folders, renames, removals

ConnectionResult SwiftConnection::mkdir(std::string name, std::string parent, int32_t) {
  std::string path = (parent.empty() || parent == "/" ? std::string() : parent) + "/" + name;
  const std::string full = prefix() + path;
  HTTPConnectionRequest request(url_for(full));
  request.method = "PUT";
  request.headers["Accept"] = "application/json";
  std::string container, rest;
  split_path(full, &container, &rest);
  // At the root of an unprefixed drive a folder is a container; elsewhere a marker object.
  if (!rest.empty()) request.content_type = "application/directory";
  const HTTPConnectionResponse r = _perform(std::move(request), 1);
  if (!r.ok) return swift_failure(r.code);
  RepoObject o = made(path, 1, 0);
  o.parent_id = parent;
  return ConnectionResult(o);
}

int SwiftConnection::copy_object(const std::string& from, const std::string& to) {
  HTTPConnectionRequest request(url_for(to));
  request.method = "PUT";
  request.headers["Accept"] = "application/json";
  request.headers["X-Copy-From"] = url_escape(from);
  // A segmented file's manifest is copied as it is, not its joined content.
  request.query["multipart-manifest"] = "get";
  const HTTPConnectionResponse r = _perform(std::move(request), 1);
  return r.ok ? 0 : r.code;
}

int SwiftConnection::delete_object(const std::string& full_path) {
  HTTPConnectionRequest request(url_for(full_path));
  request.method = "DELETE";
  const HTTPConnectionResponse r = _perform(std::move(request), 1);
  // Gone already is what was asked for.
  return r.ok || r.code == 404 ? 0 : r.code;
}

bool SwiftConnection::object_names(const std::string& container, const std::string& name_prefix,
                                   std::vector<std::string>& names) {
  std::vector<nlohmann::json> elements;
  std::map<std::string, std::string> query;
  if (!name_prefix.empty()) query["prefix"] = name_prefix;
  if (!list_all(url_for("/" + container), query, elements).ok()) return false;
  for (const nlohmann::json& e : elements) {
    if (!e.is_object() || !e.contains("name") || !e.at("name").is_string()) return false;
    names.push_back(e.at("name").get<std::string>());
  }
  return true;
}

ConnectionResult SwiftConnection::rename(std::string src_path, std::string, std::string, std::string dst_path,
                                         std::string, bool folder) {
  const std::string from = prefix() + src_path, to = prefix() + dst_path;
  std::string src_container, src_name, dst_container, dst_name;
  split_path(from, &src_container, &src_name);
  split_path(to, &dst_container, &dst_name);
  // Containers cannot be renamed.
  if (src_name.empty() || dst_name.empty()) return RESULT_FAILURE;
  if (!folder) {
    // A segmented file the move replaces gives its segments back.
    const Segments replaced = from == to ? Segments() : segments_of(to);
    if (!replaced.result.ok()) return replaced.result;
    if (const int status = copy_object(from, to); status != 0) return swift_failure(status);
    // Only a confirmed copy lets the source go.
    if (const int status = delete_object(from); status != 0) return swift_failure(status);
    for (const std::string& segment : replaced.paths) delete_object(segment);
    return ConnectionResult(made(dst_path, 0, 0));
  }
  // A folder is its marker and every object under its name: copy them all, then delete them all.
  std::vector<std::string> names;
  if (!object_names(src_container, src_name + "/", names)) return RESULT_FAILURE;
  std::vector<std::string> marker;
  if (!object_names(src_container, src_name, marker)) return RESULT_FAILURE;
  const bool has_marker = std::find(marker.begin(), marker.end(), src_name) != marker.end();
  if (has_marker) {
    if (const int status = copy_object(from, to); status != 0) return swift_failure(status);
  } else {
    ConnectionResult made_marker = mkdir(base_name(dst_path), parent_path(dst_path), 0);
    if (!made_marker.ok()) return made_marker;
  }
  std::vector<std::string> copies{to};
  for (const std::string& name : names) {
    const std::string rest = name.substr(src_name.size());  // begins with "/"
    const std::string copy = "/" + dst_container + "/" + dst_name + rest;
    if (const int status = copy_object("/" + src_container + "/" + name, copy); status != 0) {
      // A copy refused or failed half way: the copies made go again, so that the container keeps the
      // folder under one name while the move waits for its next try.
      for (auto made = copies.rbegin(); made != copies.rend(); ++made) delete_object(*made);
      return swift_failure(status);
    }
    copies.push_back(copy);
  }
  for (const std::string& name : names) {
    if (const int status = delete_object("/" + src_container + "/" + name); status != 0) return swift_failure(status);
  }
  if (has_marker) {
    if (const int status = delete_object(from); status != 0) return swift_failure(status);
  }
  return ConnectionResult(made(dst_path, 1, 0));
}

ConnectionResult SwiftConnection::remove(std::string path, std::string, bool) {
  const std::string full = prefix() + path;
  // A segmented file's segments go with it.
  const Segments segments = segments_of(full);
  if (!segments.result.ok()) return segments.result;
  if (segments.static_manifest) {
    HTTPConnectionRequest request(url_for(full));
    request.method = "DELETE";
    request.query["multipart-manifest"] = "delete";
    request.headers["Accept"] = "application/json";
    const HTTPConnectionResponse r = _perform(std::move(request), 1);
    if (!r.ok) return r.code == 404 ? ConnectionResultSuccess() : swift_failure(r.code);
    // The reply is 200 whatever happened; its body tells.
    const nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
    const std::string status = reply.is_object() && reply.contains("Response Status") &&
                                       reply["Response Status"].is_string()
                                   ? reply["Response Status"].get<std::string>()
                                   : std::string();
    if (status.starts_with("2") || status.starts_with("404")) return ConnectionResultSuccess();
    core::http_log()->warn("Swift could not delete %v with its segments: %v", full, r.body);
    return RESULT_FAILURE;
  }
  if (const int status = delete_object(full); status != 0) return swift_failure(status);
  for (const std::string& segment : segments.paths) delete_object(segment);
  return ConnectionResultSuccess();
}

SwiftConnection::Segments SwiftConnection::segments_of(const std::string& full) {
  Segments out;
  HTTPConnectionRequest head(url_for(full));
  head.method = "HEAD";
  const HTTPConnectionResponse h = _perform(std::move(head), 1);
  if (!h.ok) {
    if (h.code != 404) out.result = swift_failure(h.code);
    return out;
  }
  std::string flag = response_header(h, "X-Static-Large-Object");
  std::transform(flag.begin(), flag.end(), flag.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (flag == "true") {
    out.static_manifest = true;
    HTTPConnectionRequest get(url_for(full));
    get.query["multipart-manifest"] = "get";
    const HTTPConnectionResponse r = _perform(std::move(get), 1);
    if (!r.ok) {
      out.result = swift_failure(r.code);
      return out;
    }
    const nlohmann::json list = nlohmann::json::parse(r.body, nullptr, false);
    if (!list.is_array()) {
      out.result = RESULT_FAILURE;
      return out;
    }
    for (const nlohmann::json& e : list) {
      if (e.is_object() && e.contains("name") && e["name"].is_string()) out.paths.push_back(e["name"].get<std::string>());
    }
    return out;
  }
  const std::string manifest = response_header(h, "X-Object-Manifest");
  if (manifest.empty()) return out;
  std::string container, name_prefix;
  split_path("/" + url_unescape(manifest), &container, &name_prefix);
  std::vector<std::string> names;
  // A prefix may name anything, the user's own files included: only a segments container is swept.
  if (name_prefix.empty() || !container.ends_with("_segments")) return out;
  if (!object_names(container, name_prefix, names)) {
    out.result = RESULT_FAILURE;
    return out;
  }
  for (const std::string& name : names) out.paths.push_back("/" + container + "/" + name);
  return out;
}

void SwiftConnection::delete_objects(const std::string& container, const std::string& name_prefix) {
  std::vector<std::string> names;
  if (!object_names(container, name_prefix, names)) return;
  for (const std::string& name : names) delete_object("/" + container + "/" + name);
}

// ---- Reads and uploads

HTTPConnectionRequest SwiftConnection::download_request(const std::string& path, const std::string&) {
  return HTTPConnectionRequest(url_for(prefix() + path));
}

void SwiftConnection::read_info() {
  if (info_read_.load()) return;
  // The storage URL comes with the login: an upload may be the first call of a connection.
  ensure_authorization();
  std::string base;
  {
    std::lock_guard lock(credentials_mutex);
    base = storage_url;
  }
  if (base.empty()) return;  // no login: asked again later
  int64_t limit = kDefaultObjectLimit;
  int64_t page = 0;
  // /info sits beside the versioned API path: "https://h/v1/AUTH_x" -> "https://h/info".
  if (const size_t v = base.find("/v1/"); v != std::string::npos) {
    const HTTPConnectionResponse r = _perform(HTTPConnectionRequest(base.substr(0, v) + "/info"), 0);
    const nlohmann::json info = r.ok ? nlohmann::json::parse(r.body, nullptr, false) : nlohmann::json();
    if (info.is_object() && info.contains("swift") && info["swift"].is_object()) {
      const nlohmann::json& swift = info["swift"];
      if (swift.contains("max_file_size") && swift["max_file_size"].is_number_integer()) {
        limit = swift["max_file_size"].get<int64_t>();
      }
      if (swift.contains("container_listing_limit") && swift["container_listing_limit"].is_number_integer()) {
        page = swift["container_listing_limit"].get<int64_t>();
      }
    }
  }
  object_limit_ = limit;
  page_limit_ = page;
  info_read_ = true;
}

int64_t SwiftConnection::object_limit() {
  if (const int64_t o = object_limit_override.load(); o > 0) return o;
  read_info();
  const int64_t limit = object_limit_.load();
  return limit > 0 ? limit : kDefaultObjectLimit;
}

ConnectionResult SwiftConnection::upload(std::string path, std::string, std::string, std::shared_ptr<CacheFD> fd,
                                         bool* cancel) {
  core::info_log()->info("Uploading");
  const std::string full = prefix() + path;
  const bool tailing = fd->more_may_come();
  const int64_t size = fd->bytes_present();
  if (!tailing && size >= max_cache_filesize()) return RESULT_FAILURE;
  const int64_t limit = object_limit();
  // The segments of the file this one replaces are freed once it is in place (not before: a failed
  // upload leaves the old file whole).
  const Segments replaced = segments_of(full);
  if (!replaced.result.ok()) return replaced.result;
  auto free_replaced = [&](ConnectionResult result) {
    if (result.ok()) {
      for (const std::string& segment : replaced.paths) delete_object(segment);
    }
    return result;
  };
  // A file still being written may grow past the limit, and the server refuses a larger object: it goes
  // up as segments while the writer goes on, and the name changes only with the manifest at the end.
  if (tailing || size > limit) return free_replaced(upload_segments(full, fd, limit, cancel));
  fd->set_position(0);
  ReadStream stream(full, cancel);
  stream.fd = fd;
  stream.limit = static_cast<uint64_t>(size);
  HTTPConnectionRequest request(url_for(full));
  request.method = "PUT";
  request.content_length = size;
  request.upload_stream = &stream;
  const HTTPConnectionResponse r = _perform(std::move(request), 1);
  if (!r.ok) return (cancel != nullptr && *cancel) ? ConnectionResult(RESULT_CANCELLED) : swift_failure(r.code);
  // In place even when cancelled meanwhile: what it replaced is gone either way.
  ConnectionResult done = free_replaced(ConnectionResult(made(path, 0, size)));
  if (cancel != nullptr && *cancel) return RESULT_CANCELLED;
  return done;
}

// A file above the object limit goes up as segments of at most the limit, then a static manifest lists
// them (so a container listing shows the file's whole size). A segment sent while the writer goes on is
// chunked and ends at the limit or when the writer is done.
ConnectionResult SwiftConnection::upload_segments(const std::string& full, const std::shared_ptr<CacheFD>& fd,
                                                  int64_t limit, bool* cancel) {
  std::string container, name;
  split_path(full, &container, &name);
  if (name.empty()) return RESULT_FAILURE;
  const std::string segments = container + "_segments";
  {
    HTTPConnectionRequest make(url_for("/" + segments));
    make.method = "PUT";
    const HTTPConnectionResponse r = _perform(std::move(make), 1);
    if (!r.ok) return swift_failure(r.code);
  }
  // Each upload has its own prefix: two uploads of one name at once never share a segment.
  const std::string segment_prefix =
      name + "/" + std::to_string(platform::unix_now()) + "-" + random_hex(16) + "/";
  auto segment_path = [&](int number) {
    char part[16];
    std::snprintf(part, sizeof part, "%08d", number);
    return "/" + segments + "/" + segment_prefix + part;
  };
  // Segments of an upload that does not finish are not left behind.
  auto fail = [&](ConnectionResult result) {
    delete_objects(segments, segment_prefix);
    return result;
  };
  auto cancelled = [&] { return cancel != nullptr && *cancel; };
  int64_t offset = 0;
  nlohmann::json listed = nlohmann::json::array();
  for (int number = 1;; ++number) {
    while (fd->more_may_come() && fd->bytes_present() <= offset) {
      if (cancelled()) return fail(ConnectionResult(RESULT_CANCELLED));
      fd->wait_for_more(cancel, 50);
    }
    const bool tailing = fd->more_may_come();
    const int64_t present = fd->bytes_present();
    const int64_t length = std::min(limit, present - offset);
    if (!tailing && length <= 0 && number > 1) break;
    fd->set_position(offset);
    ReadStream stream(full, cancel);
    stream.fd = fd;
    stream.limit = static_cast<uint64_t>(tailing ? limit : length);
    HTTPConnectionRequest request(url_for(segment_path(number)));
    request.method = "PUT";
    if (tailing) request.content_type = "application/octet-stream";
    request.content_length = tailing ? -1 : length;
    request.upload_stream = &stream;
    const HTTPConnectionResponse r = _perform(std::move(request), 1);
    if (cancelled()) return fail(ConnectionResult(RESULT_CANCELLED));
    if (!r.ok) return fail(swift_failure(r.code));
    offset += static_cast<int64_t>(stream.bytes_sent);
    std::string etag = response_header(r, "ETag");
    std::erase(etag, '"');
    nlohmann::json entry{{"path", segment_path(number)}, {"size_bytes", static_cast<int64_t>(stream.bytes_sent)}};
    // The server checks each segment against what was sent.
    if (!etag.empty()) entry["etag"] = etag;
    listed.push_back(std::move(entry));
    if (!fd->more_may_come() && offset >= fd->bytes_present()) break;
  }
  HTTPConnectionRequest manifest(url_for(full));
  manifest.method = "PUT";
  manifest.query["multipart-manifest"] = "put";
  manifest.json_body = std::move(listed);
  const HTTPConnectionResponse r = _perform(std::move(manifest), 1);
  if (!r.ok) return fail(swift_failure(r.code));
  std::string drive_path = full.substr(prefix().size());
  return ConnectionResult(made(drive_path, 0, offset));
}
