#include "connections/cloud_calls.h"
#include "connections/gcloud_connection.h"

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/mime_types.h"
#include "core/time_helpers.h"
#include "platform/clock.h"

namespace {

constexpr char kGcloudTokenPath[] = "/oauth2/v4/token";
constexpr char kGcloudClientId[] = "1048297365019-q8d2kx7mv0p4s9lz3ne6ra5bt1wy0hcj.apps.googleusercontent.com";
constexpr char kGcloudClientSecret[] = "Rb7_kQm2Lx-Wd9TfHs4Nz8Vc";
constexpr char kTokenHost[] = "https://www.googleapis.com";


ConnectionResult gcloud_failure(const HTTPConnectionResponse& r) {
  std::string message;
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string()) {
    message = j["error"]["message"].get<std::string>();
  }
  ConnectionResult result(r.code, message);
  if (result.ok()) result.code = RESULT_FAILURE;
  return result;
}

std::string bucket_of(const std::string& path) {
  if (path.size() < 2) return std::string();
  const size_t end = path.find('/', 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

std::string object_of(const std::string& path) {
  const size_t end = path.find('/', 1);
  return end == std::string::npos ? std::string() : path.substr(end + 1);
}

std::string string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GCloudConnection::GCloudConnection() {
  auth_type = AUTH_OAUTH2;
  lists_late = 1;
  token_url = std::string(kTokenHost) + kGcloudTokenPath;
  client_id = kGcloudClientId;
  client_secret = kGcloudClientSecret;
}

void GCloudConnection::ensure_authorization() {
  std::lock_guard lock(auth_mutex);
  HTTPConnection::ensure_authorization();
  if (authorized.load() != 0 || started.load()) return;
  {
    std::lock_guard credentials(credentials_mutex);
    if (options.count("deferAuthorization") != 0) return;
  }
  // Tell a service out of reach from a refused token.
  const HTTPConnectionResponse probe =
      perform_once(HTTPConnectionRequest(std::string(kGoogleApiHost) + "/storage/v1/b"), 0, 0);
  const bool reachable = probe.code != 600;
  if (ParentChannel* n = ParentChannel::instance()) {
    n->send_to_parent(std::string("CORVALTINE_CONNECT_FAILURE:") +
                      (reachable ? "Invalid credentials" : "Could not connect to Google Cloud Storage"));
  }
  started = true;  // one line only, also when the exit hook returns
  end_start_failure(reachable ? 0 : 2);
}

std::string GCloudConnection::encoded_object_name(const std::string& name) {
  return replace_all(url_escape(name), "/", "%2F");
}

void GCloudConnection::resolve_root() {
  {
    std::lock_guard lock(credentials_mutex);
    if (started.load() || options.count("deferAuthorization") != 0) return;
  }
  std::vector<RepoObject> entries;
  const ConnectionResult r = listdir("", "", entries);
  if (r.ok()) return;
  std::string why;
  switch (r.code) {
    case RESULT_TRANSPORT:
      why = "Could not connect to Google Cloud Storage";
      break;
    case RESULT_FORBIDDEN: why = "Access to the project was refused"; break;
    case RESULT_NOT_FOUND: why = "No such project"; break;
    default:
      why = "Google Cloud Storage could not list the project's buckets (" +
            (r.message.empty() ? std::to_string(r.code) : r.message) + ")";
      break;
  }
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_FAILURE:" + why);
  end_start_failure(0);
}

RepoObject GCloudConnection::ro_from_json(const nlohmann::json& j) {
  RepoObject o;
  o.permissions = 0755;
  o.mtime = now_seconds();
  if (j.is_object()) {
    std::string name = string_member(j, "name");
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    o.name = name;
    o.isdir = string_member(j, "kind") == "storage#bucket" ? 1 : 0;
    const std::string size = string_member(j, "size");
    o.size = size.empty() ? 0 : std::strtoll(size.c_str(), nullptr, 10);
    // The object's last change; its creation when that is all there is. Both are UTC.
    const std::string updated = string_member(j, "updated");
    const std::string created = string_member(j, "timeCreated");
    const int64_t t = parse_iso8601(updated.empty() ? created : updated);
    if (t > 0) o.mtime = static_cast<int32_t>(t);
    return o;
  }
  if (j.is_string()) {
    std::string name = j.get<std::string>();
    if (!name.empty() && name.back() == '/') name.pop_back();
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    o.name = name;
    o.isdir = 1;
  }
  return o;
}

ConnectionResult GCloudConnection::listdir(std::string path, std::string /*id*/, std::vector<RepoObject>& entries) {
  HTTPConnectionRequest q;
  if (path.empty() || path == "/") {
    std::lock_guard lock(credentials_mutex);
    auto it = options.find("host");
    q.url = std::string(kGoogleApiHost) + "/storage/v1/b";
    q.query["project"] = it == options.end() ? std::string() : it->second;
  } else {
    q.url = std::string(kGoogleApiHost) + "/storage/v1/b/" + url_escape(bucket_of(path)) + "/o";
    q.query["delimiter"] = "/";
    std::string name = object_of(path);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!name.empty()) q.query["prefix"] = name + "/";
  }
  // Rows are kept back until the last page came: a failed page never leaves a partial listing behind.
  std::vector<RepoObject> found;
  std::string last_token;
  for (int page = 0; page < kMaxListingPages; ++page) {
    HTTPConnectionRequest r(q.url);
    r.query = q.query;
    const HTTPConnectionResponse res = _perform(std::move(r));
    if (!res.ok) return gcloud_failure(res);
    const nlohmann::json j = nlohmann::json::parse(res.body, nullptr, false);
    if (!j.is_object()) return ConnectionResultError();
    for (const char* member : {"items", "prefixes"}) {
      auto it = j.find(member);
      if (it == j.end()) continue;
      if (!it->is_array()) return ConnectionResultError();
      for (const auto& e : *it) {
        RepoObject o = ro_from_json(e);
        if (!o.name.empty()) found.push_back(std::move(o));
      }
    }
    const std::string token = string_member(j, "nextPageToken");
    if (token.empty()) {
      entries.insert(entries.end(), found.begin(), found.end());
      return ConnectionResultSuccess();
    }
    if (token == last_token) return ConnectionResultError();
    last_token = token;
    q.query["pageToken"] = token;
  }
  return ConnectionResultError();
}

ConnectionResult GCloudConnection::mkdir(std::string name, std::string parent, int32_t /*mtime*/) {
  const std::string path = replace_all(parent + "/" + name, "//", "/");
  const std::string bucket = bucket_of(path);
  const std::string object = object_of(path);
  if (bucket.empty() || object.empty()) return ConnectionResultError();  // buckets are not made here
  HTTPConnectionRequest q(std::string(kGoogleApiHost) + "/upload/storage/v1/b/" + url_escape(bucket) + "/o");
  q.method = "POST";
  q.query["uploadType"] = "media";
  q.query["name"] = object + "/";
  q.content_type = "application/x-directory";
  q.content_length = 0;
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) return gcloud_failure(r);
  RepoObject o;
  o.name = name;
  o.isdir = 1;
  o.mtime = now_seconds();
  o.permissions = 0755;
  return ConnectionResult(o);
}

ConnectionResult GCloudConnection::upload(std::string path, std::string /*id*/, std::string /*parent_id*/,
                                          std::shared_ptr<CacheFD> fd, bool* cancel) {
  const std::string bucket = bucket_of(path);
  const std::string object = object_of(path);
  if (bucket.empty() || object.empty()) return ConnectionResultError();
  nlohmann::json metadata = {{"name", object}};
  const std::string last = base_name(path);
  if (const size_t dot = last.rfind('.'); dot != std::string::npos) {
    if (auto type = mime_type_for(last)) metadata["contentType"] = std::string(*type);
  }
  const std::string boundary = kMultipartBoundary;
  fd->set_position(0);
  ReadStream stream(path, cancel);
  stream.fd = fd;
  stream.prefix = "--" + boundary + "\nContent-Type: application/json; charset=UTF-8\n\n" + metadata.dump() + "\n\n--" +
                  boundary + "\n\n";
  stream.suffix = "\n--" + boundary + "--";
  HTTPConnectionRequest q(std::string(kGoogleApiHost) + "/upload/storage/v1/b/" + url_escape(bucket) + "/o");
  q.method = "POST";
  q.query["uploadType"] = "multipart";
  q.content_type = kMultipartContentType;
  q.upload_stream = &stream;
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) {
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    return gcloud_failure(r);
  }
  fd->set_uploading(0);
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  RepoObject o = ro_from_json(j);
  o.name = last;
  o.isdir = 0;
  o.size = fd->bytes_present();
  return ConnectionResult(o);
}

ConnectionResult GCloudConnection::rename(std::string src_path, std::string /*id*/, std::string /*src_parent_id*/,
                                          std::string dst_path, std::string /*dst_parent_id*/, bool folder) {
  const std::string src_bucket = bucket_of(src_path);
  const std::string src_object = object_of(src_path);
  const std::string dst_bucket = bucket_of(dst_path);
  const std::string dst_object = object_of(dst_path);
  // Folders (many objects) and buckets are not renamed.
  if (folder || src_object.empty() || dst_object.empty() || dst_bucket.empty()) return ConnectionResultError();
  HTTPConnectionRequest q(std::string(kGoogleApiHost) + "/storage/v1/b/" + url_escape(src_bucket) + "/o/" +
                          encoded_object_name(src_object) + "/copyTo/b/" + url_escape(dst_bucket) + "/o/" +
                          encoded_object_name(dst_object));
  q.method = "POST";
  q.json_body = nlohmann::json::object();
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) return gcloud_failure(r);
  // The source goes only once the copy is confirmed.
  const nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || string_member(j, "name") != dst_object || string_member(j, "bucket") != dst_bucket) {
    return ConnectionResultError();
  }
  const ConnectionResult removed = remove(src_path, "", false);
  if (!removed.ok() && removed.code != RESULT_NOT_FOUND) return removed;
  RepoObject o = ro_from_json(j);
  o.name = base_name(dst_path);
  return ConnectionResult(o);
}

ConnectionResult GCloudConnection::remove(std::string path, std::string /*id*/, bool folder) {
  const std::string bucket = bucket_of(path);
  const std::string object = object_of(path);
  if (bucket.empty() || object.empty()) return ConnectionResultError();  // buckets are not removed here
  HTTPConnectionRequest q(std::string(kGoogleApiHost) + "/storage/v1/b/" + url_escape(bucket) + "/o/" +
                          encoded_object_name(object) + (folder ? "%2F" : ""));
  q.method = "DELETE";
  const HTTPConnectionResponse r = _perform(std::move(q));
  // A folder made of names alone has no marker: it goes away with its last object.
  if (!r.ok && folder && r.code == 404) return ConnectionResultSuccess();
  if (!r.ok) return gcloud_failure(r);
  return ConnectionResultSuccess();
}

HTTPConnectionRequest GCloudConnection::download_request(const std::string& path, const std::string& /*id*/) {
  HTTPConnectionRequest q(std::string(kGoogleApiHost) + "/storage/v1/b/" + url_escape(bucket_of(path)) + "/o/" +
                          encoded_object_name(object_of(path)));
  q.query["alt"] = "media";
  return q;
}
