#include "connections/cloud_calls.h"
#include "connections/s3_connection.h"

#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/file_helpers.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/time_helpers.h"
#include "platform/clock.h"
#include "platform/folders.h"

namespace {

constexpr char kAwsGlobalEndpoint[] = "https://s3.amazonaws.com/";
constexpr char kAwsMarker[] = "amazonaws.com";
constexpr char kWasabiMarker[] = "wasabisys.com";
// Endpoints that speak Signature Version 4 only.
constexpr const char* kV4Markers[] = {kAwsMarker, "oraclecloud.com", "lyvecloud.seagate.com", "backblazeb2.com"};
constexpr char kVersions[] = ".versions";
constexpr char kVersionFolderId[] = "!!!";
// Bounds on loops the server's replies steer.
constexpr int kRegionRetries = 1;

std::shared_mutex& regions_mutex() {
  static std::shared_mutex m;
  return m;
}
std::map<std::string, std::string>& s3_bucket_regions() {
  static std::map<std::string, std::string> regions;
  return regions;
}

std::string content_type_for(const std::string& path) {
  auto type = mime_type_for(base_name(path));
  return type ? std::string(*type) : std::string("application/octet-stream");
}

const char* child_text(const tinyxml2::XMLElement* e, const char* name) {
  const tinyxml2::XMLElement* c = e ? e->FirstChildElement(name) : nullptr;
  const char* t = c ? c->GetText() : nullptr;
  return t ? t : "";
}

int64_t to_int64(const char* text) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  return end == text ? 0 : static_cast<int64_t>(v);
}

// The S3 error code of an error body ("" when there is none).
std::string error_code(const std::string& body) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) return std::string();
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::string(root->Name()) != "Error") return std::string();
  return child_text(root, "Code");
}

bool is_credential_refusal(const HTTPConnectionResponse& r) {
  if (r.code == 401) return true;
  if (r.code != 403 && r.code != 400) return false;
  static const std::set<std::string> kCodes = {"SignatureDoesNotMatch", "InvalidAccessKeyId", "ExpiredToken",
                                               "InvalidToken", "TokenRefreshRequired", "InvalidSecurity"};
  return kCodes.count(error_code(r.body)) != 0;
}

// The listing's failure as a result: the code of its status (never a success).
ConnectionResult s3_failure(const HTTPConnectionResponse& r) {
  ConnectionResult result(r.code, error_code(r.body));
  if (result.ok()) result.code = RESULT_FAILURE;  // a 2xx whose body could not be read
  return result;
}

RepoObject entry(const std::string& name, int isdir, int64_t size, int32_t mtime, int32_t permissions,
                 const std::string& id = std::string()) {
  RepoObject o;
  o.name = name;
  o.isdir = isdir;
  o.size = size;
  o.mtime = mtime;
  o.permissions = permissions;
  o.id = id;
  return o;
}


}  // namespace

std::string bucket_from_path(const std::string& path) {
  if (path.size() <= 1) return std::string();
  const auto slash = path.find('/', 1);
  return path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

// ---- Targets and settings

S3Connection::S3Location::S3Location(const std::string& endpoint, const std::string& prefix_,
                                     const std::string& path)
    : url(endpoint), prefix(prefix_) {
  std::string full = prefix.empty() ? path : (path == "/" ? prefix : prefix + path);
  bucket = bucket_from_path(full);
  key = full.size() > bucket.size() + 1 ? full.substr(bucket.size() + 1) : std::string();
  const bool wasabi = endpoint.find(kWasabiMarker) != std::string::npos;
  on_aws = endpoint.find(kAwsMarker) != std::string::npos;
  if (on_aws || wasabi) region = bucket_region(bucket);
  if (on_aws) {
    url = region == "us-east-1" ? "https://s3.amazonaws.com/" + bucket
                                : "https://s3." + region + ".amazonaws.com/" + bucket;
  } else if (wasabi) {
    url = region == "us-east-1" ? "https://s3.wasabisys.com/" + bucket
                                : "https://s3." + region + ".wasabisys.com/" + bucket;
  } else {
    url = endpoint + bucket;
  }
}

std::string S3Connection::S3Location::object_url() const { return url + url_escape(key); }

S3Connection::S3Connection() : endpoint_(kAwsGlobalEndpoint) {
  lists_late = 1;  // S3-compatible stores (Swift's s3api, ...) may list a bucket's changes late
  paces_own_calls = 1;
  buckets_at_root = 1;
}

std::string S3Connection::bucket_region(const std::string& bucket) {
  std::shared_lock lock(regions_mutex());
  auto it = s3_bucket_regions().find(bucket);
  return it == s3_bucket_regions().end() || it->second.empty() ? std::string("us-east-1") : it->second;
}

void S3Connection::set_bucket_region(const std::string& bucket, const std::string& region) {
  std::unique_lock lock(regions_mutex());
  s3_bucket_regions()[bucket] = region;
}

std::string S3Connection::endpoint() const {
  std::lock_guard lock(credentials_mutex);
  return endpoint_;
}

S3Connection::S3Location S3Connection::location(const std::string& path) const {
  std::string endpoint, pre;
  {
    std::lock_guard lock(credentials_mutex);
    endpoint = endpoint_;
    pre = path_prefix;
  }
  return S3Location(endpoint, pre, path);
}

void S3Connection::finish_setup() {
  // An object's time is the time it was stored (or copied), never the one the drive gives it.
  preserves_mtime = 0;
  load_credentials();
  std::lock_guard lock(credentials_mutex);
  if (auto it = options.find("host"); it != options.end() && !it->second.empty()) endpoint_ = it->second;
  if (endpoint_.find("http://") == std::string::npos && endpoint_.find("https://") == std::string::npos) {
    endpoint_ = "https://" + endpoint_;
  }
  if (endpoint_.back() != '/') endpoint_ += '/';
  if (auto it = options.find("remotePath"); it != options.end()) {
    path_prefix = it->second;
    while (path_prefix.size() > 1 && path_prefix.back() == '/') path_prefix.pop_back();
    if (path_prefix == "/") path_prefix.clear();
    if (!path_prefix.empty() && path_prefix.front() != '/') path_prefix = "/" + path_prefix;
  }
  bool v4 = false;
  for (const char* marker : kV4Markers) v4 = v4 || endpoint_.find(marker) != std::string::npos;
  if (v4) {
    auth_type = endpoint_.starts_with(kAwsKmsUrlPrefix) ? AUTH_AWS_V4_FIXED_REGION : AUTH_AWS_V4;
  } else {
    auth_type = AUTH_AWS_V2;
  }
}

void S3Connection::load_credentials() {
  std::string mfa, username;
  {
    std::lock_guard lock(credentials_mutex);
    if (auto it = options.find("requireMFA"); it != options.end()) mfa = it->second;
    if (auto it = options.find("username"); it != options.end()) username = it->second;
  }
  std::vector<std::string> pieces;
  if (mfa == "true") {
    std::string reply;
    if (ParentChannel* n = ParentChannel::instance()) reply = n->ask("CORVALTINE_TEMPORARY_CREDENTIALS");
    pieces = split(reply, '|');
    // Missing pieces are empty: a short reply fails at the server, never signs with stale keys.
    pieces.resize(3);
    std::lock_guard lock(credentials_mutex);
    aws_access_key = pieces[0];
    aws_secret_key = pieces[1];
    aws_session_token = pieces[2];
  } else {
    std::string secret;
    {
      // The prompt stores its answer in the option map, which requests read under this lock.
      std::lock_guard lock(credentials_mutex);
      secret = prompt_credentials();
    }
    std::string key = username;
    if (secret.find('|') != std::string::npos) {
      pieces = split(secret, '|');
      pieces.resize(2);
      key = pieces[0];
      secret = pieces[1];
    }
    std::lock_guard lock(credentials_mutex);
    aws_access_key = key;
    aws_secret_key = secret;
  }
  ++credential_generation_;
}

bool S3Connection::renew_credentials(uint64_t seen_generation) {
  std::lock_guard auth_lock(auth_mutex);
  // Another thread renewed them meanwhile: try with those.
  if (credential_generation_.load() != seen_generation) return true;
  ++credential_renewals;
  load_credentials();
  return true;
}

HTTPConnectionResponse S3Connection::perform(const std::function<HTTPConnectionRequest()>& make) {
  const uint64_t generation = credential_generation_.load();
  HTTPConnectionResponse response = _perform(make());
  if (is_credential_refusal(response)) {
    core::http_log()->info("Credentials refused (%v); asking again", response.code);
    renew_credentials(generation);
    response = _perform(make());
  }
  return response;
}

void S3Connection::resolve_root() {
  {
    std::lock_guard lock(credentials_mutex);
    if (started.load() || options.count("deferAuthorization") != 0) return;
  }
  std::vector<RepoObject> entries;
  ConnectionResult r = listdir("/", "", entries);
  if (r.ok() && entries.empty() && !folder_exists()) r = ConnectionResult(RESULT_NOT_FOUND);
  if (r.ok()) return;
  std::string why;
  switch (r.code) {
    case RESULT_TRANSPORT:
      why = "Could not connect to " + endpoint();
      break;
    case RESULT_FORBIDDEN:
      why = "Invalid credentials";
      break;
    case RESULT_NOT_FOUND:
      why = "No such bucket or folder: " + prefix();
      break;
    default:
      why = "The S3 server could not list the drive (" + (r.message.empty() ? std::to_string(r.code) : r.message) + ")";
      break;
  }
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_FAILURE:" + why);
  end_start_failure(0);
}

bool S3Connection::folder_exists() {
  const std::string pre = prefix();
  // A bucket of its own, or no prefix: the listing has said it exists.
  if (pre.empty() || bucket_from_path(pre).size() + 1 >= pre.size()) return true;
  // A folder inside a bucket with nothing below it exists only as its marker object "folder/".
  S3Location marker = location("/");
  marker.key += "/";
  const HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(marker.object_url());
    q.method = "HEAD";
    if (marker.region != "us-east-1") q.headers["x-amz-bucket-region"] = marker.region;
    return q;
  });
  return r.code != 404;
}

// ---- Listings

ConnectionResult S3Connection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  if (path.empty()) path = "/";  // the file system names its root ""
  // After a start, what an earlier run could not abort goes first.
  if (!aborts_tried_.load()) send_pending_aborts();
  std::string full = prefix() + path;
  if (full.empty()) full = "/";
  if (full.size() < 2) return list_buckets(entries);
  return listfolder(path, id, entries);
}

ConnectionResult S3Connection::list_buckets(std::vector<RepoObject>& entries) {
  const std::string url = endpoint();
  HTTPConnectionResponse r = perform([&] { return HTTPConnectionRequest(url); });
  if (!r.ok) return s3_failure(r);
  tinyxml2::XMLDocument doc;
  const tinyxml2::XMLElement* root = nullptr;
  if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS) root = doc.FirstChildElement("ListAllMyBucketsResult");
  if (root == nullptr) return ConnectionResult(RESULT_FAILURE);  // no listing: never an empty drive
  const tinyxml2::XMLElement* buckets = root->FirstChildElement("Buckets");
  for (auto* b = buckets ? buckets->FirstChildElement("Bucket") : nullptr; b; b = b->NextSiblingElement("Bucket")) {
    const std::string name = child_text(b, "Name");
    if (!name.empty()) entries.push_back(entry(name, 1, 0, now_seconds(), 0755));
  }
  return ConnectionResultSuccess();
}

std::string S3Connection::prefix() const {
  std::lock_guard lock(credentials_mutex);
  return path_prefix;
}

std::string S3Connection::strip_versions(const std::string& path) const {
  if (standalone_mode) return std::string();
  const std::string pre = prefix();
  const std::string full = pre + (path == "/" && !pre.empty() ? std::string() : path);
  const std::string b = bucket_from_path(full);
  const std::string marker = "/" + b + "/" + kVersions;
  if (b.empty() || !(full == marker || full.starts_with(marker + "/"))) return std::string();
  const std::string object_full = "/" + b + full.substr(marker.size());
  // Back to a path of the drive (the view exists only where the prefix is a bucket or nothing).
  if (pre.empty()) return object_full;
  if (!object_full.starts_with(pre)) return std::string();
  const std::string rest = object_full.substr(pre.size());
  return rest.empty() ? "/" : rest;
}

ConnectionResult S3Connection::listfolder(std::string path, std::string id, std::vector<RepoObject>& entries) {
  if (id.starts_with(kVersionFolderId) && !standalone_mode) return listRevisions(id.substr(3), entries);
  bool versions_mode = false;
  if (std::string stripped = strip_versions(path); !stripped.empty()) {
    versions_mode = true;
    path = stripped;
    core::http_log()->info("Revisions mode is 1");
  }
  std::vector<RepoObject> found;
  for (int region_tries = 0;; ++region_tries) {
    const S3Location target = location(path);
    const std::string list_prefix = target.key.size() > 1 ? target.key.substr(1) + "/" : std::string();
    std::string marker;
    bool restart = false;
    found.clear();
    for (int page = 0;; ++page) {
      if (page >= kMaxListingPages) return ConnectionResult(RESULT_FAILURE);
      HTTPConnectionResponse r = perform([&] {
        HTTPConnectionRequest q(target.url);
        q.query["delimiter"] = "/";
        if (!marker.empty()) q.query["marker"] = marker;
        if (!list_prefix.empty()) q.query["prefix"] = list_prefix;
        if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
        return q;
      });
      if (!r.ok) {
        if (r.code == 301 && region_tries < kRegionRetries) {
          set_bucket_region(target.bucket, response_header(r, "x-amz-bucket-region"));
          restart = true;
          break;
        }
        return s3_failure(r);
      }
      tinyxml2::XMLDocument doc;
      const tinyxml2::XMLElement* root = nullptr;
      if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS) root = doc.FirstChildElement("ListBucketResult");
      // A reply that is no listing must not merge as an empty folder over the real rows.
      if (root == nullptr) return ConnectionResult(RESULT_FAILURE);
      std::string last_key;
      for (auto* c = root->FirstChildElement("Contents"); c; c = c->NextSiblingElement("Contents")) {
        const std::string key = child_text(c, "Key");
        last_key = key;
        if (key.size() < list_prefix.size()) continue;
        const std::string name = key.substr(list_prefix.size());
        if (name.empty()) continue;  // the folder's own marker object
        RepoObject o = entry(name, 0, to_int64(child_text(c, "Size")),
                             static_cast<int32_t>(parse_iso8601(child_text(c, "LastModified"))), 0755);
        if (versions_mode) {
          o.isdir = 1;
          o.id = std::string(kVersionFolderId) + (path == "/" ? std::string() : path) + "/" + name;
        }
        found.push_back(std::move(o));
      }
      for (auto* p = root->FirstChildElement("CommonPrefixes"); p; p = p->NextSiblingElement("CommonPrefixes")) {
        std::string text = child_text(p, "Prefix");
        if (text.empty()) continue;
        text.pop_back();
        if (text.empty()) continue;
        const auto slash = text.rfind('/');
        const std::string name = slash != std::string::npos && slash != 0 ? text.substr(slash + 1) : text;
        found.push_back(entry(name, 1, 0, now_seconds(), 0755));
        if (last_key < text + "/") last_key = text + "/";
      }
      if (std::string(child_text(root, "IsTruncated")) == "true") {
        std::string next = child_text(root, "NextMarker");
        if (next.empty()) next = last_key;
        // A page that does not move the marker on would repeat for ever.
        if (next.empty() || next == marker) return ConnectionResult(RESULT_FAILURE);
        marker = next;
        continue;
      }
      break;
    }
    if (restart) continue;
    break;
  }
  entries.insert(entries.end(), found.begin(), found.end());
  if (!versions_mode && !standalone_mode) {
    const std::string pre = prefix();
    // The view belongs to a bucket's top level: without a prefix that is "/b", with one only when the
    // prefix names a bucket alone.
    const bool top = pre.empty() ? (path.size() > 1 && std::count(path.begin(), path.end(), '/') == 1)
                                 : (path == "/" && bucket_from_path(pre).size() + 1 == pre.size());
    if (top) {
      entries.push_back(entry(kVersions, 1, 0, now_seconds(), 0550));
    }
  }
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::listRevisions(const std::string& object_path, std::vector<RepoObject>& entries) {
  core::http_log()->info("in list revisions");
  if (versions_unsupported_.load()) return ConnectionResultSuccess();
  const S3Location object = location(object_path);
  const std::string key = object.key.size() > 1 ? object.key.substr(1) : std::string();
  std::string key_marker, version_marker;
  std::vector<RepoObject> found;
  for (int page = 0;; ++page) {
    if (page >= kMaxListingPages) return ConnectionResult(RESULT_FAILURE);
    HTTPConnectionResponse r = perform([&] {
      HTTPConnectionRequest q(object.url);
      q.query["versions"] = "";
      q.query["prefix"] = key;
      if (!key_marker.empty()) q.query["key-marker"] = key_marker;
      if (!version_marker.empty()) q.query["version-id-marker"] = version_marker;
      if (object.region != "us-east-1") q.headers["x-amz-bucket-region"] = object.region;
      return q;
    });
    if (r.code == 405 || r.code == 501) {
      // MethodNotAllowed or NotImplemented: the server has no versions to list, now or later.
      if (!versions_unsupported_.exchange(true)) {
        const std::string code = error_code(r.body);
        core::http_log()->warn("The S3 server does not list object versions (it answered %v%v); the .versions "
                               "folders stay empty",
                               r.code, code.empty() ? std::string() : " " + code);
      }
      return ConnectionResultSuccess();
    }
    if (!r.ok) return s3_failure(r);
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root = nullptr;
    if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS) root = doc.FirstChildElement("ListVersionsResult");
    if (root == nullptr) return ConnectionResult(RESULT_FAILURE);
    for (auto* v = root->FirstChildElement("Version"); v; v = v->NextSiblingElement("Version")) {
      // The prefix also matches other keys ("x.txt.bak"): only this object's versions.
      if (key != child_text(v, "Key")) continue;
      const std::string version = child_text(v, "VersionId");
      found.push_back(entry(base_name("/" + key) + " - " + version, 0, to_int64(child_text(v, "Size")),
                            static_cast<int32_t>(parse_iso8601(child_text(v, "LastModified"))), 0755, version));
    }
    if (std::string(child_text(root, "IsTruncated")) != "true") break;
    const std::string next_key = child_text(root, "NextKeyMarker");
    const std::string next_version = child_text(root, "NextVersionIdMarker");
    if ((next_key.empty() && next_version.empty()) || (next_key == key_marker && next_version == version_marker)) {
      return ConnectionResult(RESULT_FAILURE);
    }
    key_marker = next_key;
    version_marker = next_version;
  }
  entries.insert(entries.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

// ---- Reads

std::string S3Connection::version_object_path(const std::string& path) const {
  // "/b/.versions/docs/x.txt/x.txt - <id>": the entry's folder is the object.
  const std::string stripped = strip_versions(path);
  const auto slash = stripped.rfind('/');
  if (stripped.empty() || slash == 0 || slash == std::string::npos) return std::string();
  return stripped.substr(0, slash);
}

HTTPConnectionRequest S3Connection::download_request(const std::string& path, const std::string& id) {
  std::string object_path = path;
  std::string version;
  if (std::string versioned = version_object_path(path); !versioned.empty()) {
    object_path = versioned;
    version = id;
  }
  const S3Location target = location(object_path);
  HTTPConnectionRequest q(target.object_url());
  if (!version.empty()) q.query["versionId"] = version;
  if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
  return q;
}

ConnectionResult S3Connection::download(std::string path, std::string id, char* buffer, int64_t offset,
                                        int64_t length, int64_t total_size, int64_t* count) {
  *count = 0;
  if (length <= 0) return ConnectionResultSuccess();
  if (total_size > 0 && offset >= 0) {
    const int64_t n = std::min(length, total_size - offset);
    if (n <= 0) return ConnectionResultSuccess();
    int64_t got = 0;
    const ConnectionResult streamed = HTTPConnection::download(path, id, buffer, offset, n, total_size, &got);
    if (streamed.ok()) {
      *count = got;
      return streamed;
    }
    if (streamed.code == RESULT_NOT_FOUND || streamed.code == RESULT_FORBIDDEN) return streamed;
    // Anything else (a bucket in another region among them) is asked once more as a ranged GET.
    close_handle(path);
  }
  return download_range(std::move(path), std::move(id), buffer, offset, length, count);
}

ConnectionResult S3Connection::download_range(std::string path, std::string id, char* buffer, int64_t offset,
                                              int64_t length, int64_t* count) {
  *count = 0;
  if (length <= 0) return ConnectionResultSuccess();
  std::string object_path = path;
  std::string version;
  if (std::string versioned = version_object_path(path); !versioned.empty()) {
    object_path = versioned;
    version = id;
  }
  const S3Location target = location(object_path);
  HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(target.object_url());
    if (!version.empty()) q.query["versionId"] = version;
    q.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    q.body_buffer = buffer;
    q.body_buffer_size = length;
    return q;
  });
  if (r.code == 416) return ConnectionResultSuccess();  // at or past the end
  if (!r.ok) return ConnectionResult(r.code, error_code(r.body));
  if (r.code == 206) {
    *count = r.buffered;
    return ConnectionResultSuccess();
  }
  const std::string& body = r.body;
  // A server that ignores the range answers 200 with the whole object.
  const int64_t skip = r.code == 200 ? offset : 0;
  if (skip > static_cast<int64_t>(body.size())) return ConnectionResultSuccess();
  const int64_t n = std::min<int64_t>(length, static_cast<int64_t>(body.size()) - skip);
  std::memcpy(buffer, body.data() + skip, static_cast<size_t>(n));
  *count = n;
  return ConnectionResultSuccess();
}

// ---- Folders, renames, removals

ConnectionResult S3Connection::mkdir(std::string name, std::string parent, int32_t mtime) {
  const std::string key_path = (parent == "/" ? "/" : parent + "/") + name + "/";
  for (int region_tries = 0;; ++region_tries) {
    const S3Location target = location(key_path);
    HTTPConnectionResponse r = perform([&] {
      HTTPConnectionRequest q(target.object_url());
      q.method = "PUT";
      q.content_type = "application/directory";
      if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
      return q;
    });
    if (r.ok) {
      RepoObject o = entry(name, 1, 0, now_seconds(), 0755);
      o.path = key_path.substr(0, key_path.size() - 1);
      o.parent_id = parent;
      return ConnectionResult(o);
    }
    if (r.code == 301 && region_tries < kRegionRetries) {
      set_bucket_region(target.bucket, response_header(r, "x-amz-bucket-region"));
      continue;
    }
    return ConnectionResult(RESULT_FAILURE);
  }
}

ConnectionResult S3Connection::copy_object(const std::string& src_full_path, const std::string& dst_path) {
  for (int region_tries = 0;; ++region_tries) {
    const S3Location target = location(dst_path);
    HTTPConnectionResponse r = perform([&] {
      HTTPConnectionRequest q(target.object_url());
      q.method = "PUT";
      q.content_type = "application/octet-stream";
      q.headers["x-amz-copy-source"] = url_escape(src_full_path);
      if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
      return q;
    });
    if (r.code == 301 && region_tries < kRegionRetries) {
      set_bucket_region(target.bucket, response_header(r, "x-amz-bucket-region"));
      continue;
    }
    // A copy may answer 200 and still fail in its body.
    if (r.ok && r.body.find("CopyObjectResult") != std::string::npos && error_code(r.body).empty()) {
      return ConnectionResultSuccess();
    }
    return s3_failure(r);
  }
}

ConnectionResult S3Connection::delete_key(const std::string& path) {
  const S3Location target = location(path);
  HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(target.object_url());
    q.method = "DELETE";
    q.content_type = "application/octet-stream";
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    return q;
  });
  if (r.ok && r.code == 204) return ConnectionResultSuccess();
  return s3_failure(r);
}

bool S3Connection::list_all_keys(const std::string& folder_path, std::vector<std::string>& keys) {
  const S3Location target = location(folder_path);
  const std::string list_prefix = target.key.size() > 1 ? target.key.substr(1) : std::string();
  std::string marker;
  for (int page = 0; page < kMaxListingPages; ++page) {
    HTTPConnectionResponse r = perform([&] {
      HTTPConnectionRequest q(target.url);
      if (!marker.empty()) q.query["marker"] = marker;
      if (!list_prefix.empty()) q.query["prefix"] = list_prefix;
      if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
      return q;
    });
    if (!r.ok) return false;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root = nullptr;
    if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS) root = doc.FirstChildElement("ListBucketResult");
    if (root == nullptr) return false;
    std::string last;
    for (auto* c = root->FirstChildElement("Contents"); c; c = c->NextSiblingElement("Contents")) {
      last = child_text(c, "Key");
      keys.push_back(last);
    }
    if (std::string(child_text(root, "IsTruncated")) != "true") return true;
    std::string next = child_text(root, "NextMarker");
    if (next.empty()) next = last;
    if (next.empty() || next == marker) return false;
    marker = next;
  }
  return false;
}

ConnectionResult S3Connection::rename(std::string src_path, std::string id, std::string src_parent_id,
                                      std::string dst_path, std::string dst_parent_id, bool folder) {
  const S3Location src = location(src_path);
  if (!folder) {
    ConnectionResult copied = copy_object("/" + src.bucket + src.key, dst_path);
    if (!copied.ok()) return copied;
    // Only a confirmed copy lets the source go.
    return delete_key(src_path);
  }
  if (src.key.empty()) return ConnectionResult(RESULT_FAILURE);  // buckets cannot be renamed
  // A folder is every object under its prefix: copy them all, then delete them all.
  std::vector<std::string> keys;
  if (!list_all_keys(src_path + "/", keys)) return ConnectionResult(RESULT_FAILURE);
  const std::string src_prefix = src.key.substr(1) + "/";
  const std::string& dst_rel = dst_path;  // the drive path of the destination folder
  std::vector<std::string> copies;
  for (const std::string& key : keys) {
    if (!key.starts_with(src_prefix)) continue;
    const std::string rest = key.substr(src_prefix.size());
    ConnectionResult copied = copy_object("/" + src.bucket + "/" + key, dst_rel + "/" + rest);
    if (!copied.ok()) {
      // A copy refused or failed half way: the copies made go again, so that the bucket keeps the
      // folder under one name while the move waits for its next try.
      for (const std::string& made : copies) delete_key(made);
      return copied;
    }
    copies.push_back(dst_rel + "/" + rest);
  }
  if (keys.empty() && !copy_object("/" + src.bucket + "/" + src_prefix, dst_rel + "/").ok()) {
    // No marker object either: the destination gets one so the empty folder stays visible.
    const S3Location marker = location(dst_rel + "/");
    HTTPConnectionResponse r = perform([&] {
      HTTPConnectionRequest q(marker.object_url());
      q.method = "PUT";
      q.content_type = "application/directory";
      if (marker.region != "us-east-1") q.headers["x-amz-bucket-region"] = marker.region;
      return q;
    });
    if (!r.ok) return s3_failure(r);
  }
  for (const std::string& key : keys) {
    if (!key.starts_with(src_prefix)) continue;
    ConnectionResult deleted = delete_key(src_path + "/" + key.substr(src_prefix.size()));
    if (!deleted.ok()) return deleted;
  }
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::remove(std::string path, std::string id, bool folder) {
  if (folder) path += "/";
  return delete_key(path);
}

// ---- Uploads

struct S3Connection::Multipart {
  std::string upload_id;
  std::mutex mutex;
  std::map<int, std::string> etags;  // part number -> ETag
  ConnectionResult failure;          // a part's last failure; under `mutex`
};

ConnectionResult S3Connection::upload(std::string path, std::string id, std::string parent_id,
                                      std::shared_ptr<CacheFD> fd, bool* cancel) {
  send_pending_aborts();
  const bool tailing = fd->more_may_come();
  const int64_t size = fd->bytes_present();
  ConnectionResult result;
  if (!tailing && size < kPartSize) {
    const S3Location target = location(path);
    std::unique_ptr<ReadStream> stream;
    HTTPConnectionResponse r = perform([&] {
      fd->set_position(0);
      stream = std::make_unique<ReadStream>(path, cancel);
      stream->fd = fd;
      HTTPConnectionRequest q(target.object_url());
      q.method = "PUT";
      q.content_type = content_type_for(path);
      q.content_length = size;
      q.upload_stream = stream.get();
      if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
      return q;
    });
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    if (!r.ok) return ConnectionResult(r.code, error_code(r.body));
  } else {
    result = upload_multipart(path, fd, cancel);
    if (!result.ok()) return result;
  }
  RepoObject o;
  o.name = base_name(path);
  o.id = path;
  o.path = path;
  o.parent_id = parent_path(path);
  o.mtime = now_seconds();
  o.size = fd->bytes_present();
  o.isdir = 0;
  return ConnectionResult(o);
}

ConnectionResult S3Connection::initiate_multipart_upload(const std::string& path, Multipart& upload) {
  const S3Location target = location(path);
  HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(target.object_url());
    q.method = "POST";
    // Version 2 signs the sub-resource as written in the URL; Version 4 as a query key.
    if (auth_type.load() == AUTH_AWS_V2) {
      q.url += "?uploads";
    } else {
      q.query["uploads"] = "";
    }
    q.content_type = content_type_for(path);
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    return q;
  });
  if (!r.ok) return s3_failure(r);
  tinyxml2::XMLDocument doc;
  if (doc.Parse(r.body.data(), r.body.size()) == tinyxml2::XML_SUCCESS) {
    upload.upload_id = child_text(doc.FirstChildElement("InitiateMultipartUploadResult"), "UploadId");
  }
  return upload.upload_id.empty() ? ConnectionResult(RESULT_FAILURE) : ConnectionResultSuccess();
}

ConnectionResult S3Connection::send_part(const std::string& path, Multipart& upload,
                                         const std::shared_ptr<CacheFD>& fd, int number, int64_t offset,
                                         int64_t length, bool* cancel, std::string* etag) {
  const S3Location target = location(path);
  // Each part reads the cache file through its own handle and position, so parts go up side by side.
  const int dup_fd = fd->get_fd() >= 0 ? ::dup(fd->get_fd()) : -1;
  if (dup_fd < 0) return ConnectionResult(RESULT_FAILURE);
  auto part_fd = std::make_shared<CacheFD>(dup_fd, fd->path());
  part_fd->set_bytes_present(offset + length);
  std::unique_ptr<ReadStream> stream;
  HTTPConnectionResponse r = perform([&] {
    part_fd->set_position(offset);
    stream = std::make_unique<ReadStream>(path, cancel);
    stream->fd = part_fd;
    stream->limit = static_cast<uint64_t>(length);
    HTTPConnectionRequest q(target.object_url());
    q.method = "PUT";
    q.content_type = content_type_for(path);
    q.content_length = length;
    q.upload_stream = stream.get();
    q.query["partNumber"] = std::to_string(number);
    q.query["uploadId"] = upload.upload_id;
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    return q;
  });
  if (!r.ok) return s3_failure(r);
  *etag = response_header(r, "etag");
  if (stream->bytes_sent != static_cast<uint64_t>(length) || etag->empty()) return ConnectionResult(RESULT_FAILURE);
  return ConnectionResultSuccess();
}

ConnectionResult S3Connection::complete_multipart_upload(const std::string& path, Multipart& upload) {
  const S3Location target = location(path);
  std::string body = "<CompleteMultipartUpload>\n";
  for (const auto& [number, etag] : upload.etags) {
    body += "<Part>\n<PartNumber>" + std::to_string(number) + "</PartNumber>\n<ETag>" + etag + "</ETag>\n</Part>\n";
  }
  body += "</CompleteMultipartUpload>\n";
  HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(target.object_url());
    q.method = "POST";
    q.query["uploadId"] = upload.upload_id;
    q.content_type = content_type_for(path);
    q.body = body;
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    return q;
  });
  if (!r.ok) return s3_failure(r);
  // The completion may fail in a 200 reply's body.
  if (r.body.find("CompleteMultipartUploadResult") == std::string::npos || !error_code(r.body).empty()) {
    return ConnectionResult(RESULT_FAILURE);
  }
  return ConnectionResultSuccess();
}

void S3Connection::abort_multipart_upload(const std::string& path, Multipart& upload) {
  if (upload.upload_id.empty()) return;
  ++aborted_uploads;
  const AbortAnswer answer = send_abort(path, upload.upload_id);
  if (answer == AbortAnswer::kFailed || answer == AbortAnswer::kNoAnswer) {
    note_failed_abort(path, upload.upload_id, answer == AbortAnswer::kFailed ? 1 : 0);
  }
}

S3Connection::AbortAnswer S3Connection::send_abort(const std::string& path, const std::string& upload_id) {
  const S3Location target = location(path);
  HTTPConnectionResponse r = perform([&] {
    HTTPConnectionRequest q(target.object_url());
    q.method = "DELETE";
    q.query["uploadId"] = upload_id;
    if (target.region != "us-east-1") q.headers["x-amz-bucket-region"] = target.region;
    return q;
  });
  AbortAnswer answer = AbortAnswer::kFailed;
  if (r.ok || r.code == 404) {
    answer = AbortAnswer::kGone;  // 404: the server no longer knows the upload (NoSuchUpload)
  } else if (r.code <= 0 || r.code >= 600) {
    answer = AbortAnswer::kNoAnswer;
  } else if (r.code >= 400 && r.code < 500 && r.code != 408 && r.code != 429 && !is_credential_refusal(r)) {
    answer = AbortAnswer::kRefused;
  }
  const char* said = answer == AbortAnswer::kGone ? "Aborted" : answer == AbortAnswer::kRefused ? "Refused to abort"
                                                                                                   : "Could not abort";
  core::http_log()->info("%v the multipart upload of %v (%v)", said, path, r.code);
  return answer;
}

std::string S3Connection::aborts_file() const {
  auto get = [this](const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  return platform::local_app_data() + "/Corvaltine/" + get("type") + "-" + get("id") + "/multipart_aborts";
}

// One line per upload: the upload id, a tab, the path, and after another tab the failures the server
// answered (lines of older versions have none).
std::vector<S3Connection::PendingAbort> S3Connection::parse_aborts(const std::string& text) {
  std::vector<PendingAbort> aborts;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (const size_t tab = line.find('\t'); tab != std::string::npos && tab > 0) {
      PendingAbort a{line.substr(tab + 1), line.substr(0, tab), 0};
      if (const size_t last = a.path.rfind('\t'); last != std::string::npos) {
        a.tries = std::atoi(a.path.c_str() + last + 1);
        a.path.resize(last);
      }
      aborts.push_back(std::move(a));
    }
    at = end + 1;
  }
  return aborts;
}

std::string S3Connection::format_aborts(const std::vector<PendingAbort>& aborts) {
  std::string text;
  for (const PendingAbort& a : aborts) text += a.upload_id + "\t" + a.path + "\t" + std::to_string(a.tries) + "\n";
  return text;
}

void S3Connection::note_failed_abort(const std::string& path, const std::string& upload_id, int tries) {
  std::lock_guard lock(aborts_mutex_);
  const std::string file = aborts_file();
  if (!aborts_loaded_) {
    aborts_ = parse_aborts(read_text_file(file));
    aborts_loaded_ = true;
  }
  aborts_.push_back(PendingAbort{path, upload_id, tries});
  mkdir_p(file.substr(0, file.rfind('/')));
  write_text_file(file, format_aborts(aborts_));
}

void S3Connection::send_pending_aborts() {
  aborts_tried_ = true;
  std::vector<PendingAbort> pending;
  {
    std::lock_guard lock(aborts_mutex_);
    if (!aborts_loaded_) {
      aborts_ = parse_aborts(read_text_file(aborts_file()));
      aborts_loaded_ = true;
    }
    pending = aborts_;
  }
  if (pending.empty()) return;
  std::set<std::string> settled;   // upload ids gone, or given up
  std::set<std::string> answered;  // upload ids whose abort failed with an answer
  for (const PendingAbort& a : pending) {
    const AbortAnswer answer = send_abort(a.path, a.upload_id);
    if (answer == AbortAnswer::kGone) {
      settled.insert(a.upload_id);
    } else if (answer == AbortAnswer::kRefused || (answer == AbortAnswer::kFailed && a.tries + 1 >= kAbortTries)) {
      core::info_log()->warn("Gave up aborting the multipart upload of %v (%v): its parts may stay on the server",
                             a.path, answer == AbortAnswer::kRefused ? "refused" : "kept failing");
      settled.insert(a.upload_id);
    } else if (answer == AbortAnswer::kFailed) {
      answered.insert(a.upload_id);
    }
  }
  if (settled.empty() && answered.empty()) return;
  std::lock_guard lock(aborts_mutex_);
  std::erase_if(aborts_, [&](const PendingAbort& a) { return settled.count(a.upload_id) != 0; });
  for (PendingAbort& a : aborts_) a.tries += static_cast<int>(answered.count(a.upload_id));
  write_text_file(aborts_file(), format_aborts(aborts_));
}

ConnectionResult S3Connection::upload_multipart(const std::string& path, const std::shared_ptr<CacheFD>& fd,
                                                bool* cancel) {
  Multipart upload;
  for (int failures = 1;; ++failures) {
    ConnectionResult started = initiate_multipart_upload(path, upload);
    if (started.ok()) break;
    // A refusal is the server's answer, not a fault a second try may miss.
    if (started.refused() || failures >= kPartAttempts) return started;
    back_off(static_cast<unsigned>(failures - 1));
  }
  fd->set_uploading(1);
  struct InFlight {
    int number;
    int64_t offset;
    int64_t length;
    std::future<std::pair<bool, std::string>> result;
  };
  std::vector<InFlight> in_flight;
  bool failed = false;
  auto start = [&](int number, int64_t offset, int64_t length) {
    in_flight.push_back({number, offset, length, std::async(std::launch::async, [=, this, &upload] {
                           std::string etag;
                           ConnectionResult sent;
                           for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
                             if (cancel != nullptr && *cancel) break;
                             if (attempt > 0) back_off(static_cast<unsigned>(attempt - 1));
                             sent = send_part(path, upload, fd, number, offset, length, cancel, &etag);
                             if (sent.ok()) return std::pair{true, etag};
                             if (sent.refused()) break;
                           }
                           std::lock_guard lock(upload.mutex);
                           upload.failure = sent;
                           return std::pair{false, std::string()};
                         })});
  };
  auto collect_one = [&] {
    InFlight part = std::move(in_flight.front());
    in_flight.erase(in_flight.begin());
    auto [ok, etag] = part.result.get();
    if (!ok) {
      failed = true;
      return;
    }
    std::lock_guard lock(upload.mutex);
    upload.etags[part.number] = etag;
  };

  int64_t offset = 0;
  int number = 1;
  int64_t logged_wait = -1;
  for (;;) {
    if (cancel != nullptr && *cancel) break;
    // A part is the last only once the writer is done and everything written is in it.
    const bool writer_done = !fd->more_may_come();
    const int64_t present = fd->bytes_present();
    if (present - offset >= kPartSize) {
      if (static_cast<int>(in_flight.size()) >= kParallelParts) collect_one();
      if (failed) break;
      start(number++, offset, kPartSize);
      offset += kPartSize;
      continue;
    }
    if (writer_done) {
      if (present > offset || number == 1) start(number++, offset, present - offset);
      offset = present;
      break;
    }
    if (logged_wait != offset) {
      core::http_log()->info("Sleeping while cache buffer fills");
      logged_wait = offset;
    }
    fd->wait_for_more(cancel, 50);
  }
  while (!in_flight.empty()) collect_one();
  const bool cancelled = cancel != nullptr && *cancel;
  ConnectionResult result = cancelled ? ConnectionResult(RESULT_CANCELLED) : ConnectionResult(RESULT_FAILURE);
  if (failed && !cancelled) {
    std::lock_guard lock(upload.mutex);
    result = upload.failure;
  } else if (!failed && !cancelled) {
    result = complete_multipart_upload(path, upload);
  }
  if (!result.ok()) {
    abort_multipart_upload(path, upload);
    fd->set_uploading(0);
    return result;
  }
  fd->set_uploading(0);
  return ConnectionResultSuccess();
}
