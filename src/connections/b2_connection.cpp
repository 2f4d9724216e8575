#include "connections/cloud_calls.h"
#include "connections/b2_connection.h"

#include <algorithm>
#include <future>
#include <mutex>

#include "core/parent_channel.h"
#include "core/cache_fd.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/sha.h"
#include "platform/clock.h"

namespace {

constexpr char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr char kFolderMarker[] = ".bzEmpty";
// Bounds on loops the service's replies steer.

std::mutex& bucket_ids_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& b2_bucket_ids() {
  static std::map<std::string, std::string> ids;
  return ids;
}


// A refusal keeps its HTTP meaning (403, 404, 429, 5xx, no connection); a 2xx whose body could not be
// read is a plain failure.
ConnectionResult b2_failure(const HTTPConnectionResponse& r) {
  std::string message;
  try {
    const auto j = nlohmann::json::parse(r.body);
    if (j.is_object() && j.contains("code") && j["code"].is_string()) message = j["code"].get<std::string>();
  } catch (...) {
  }
  ConnectionResult result(r.code, message);
  if (result.ok()) result.code = RESULT_FAILURE;
  return result;
}

// The reply's JSON object, or a discarded value when the body is not one.
nlohmann::json parse_object(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return nlohmann::json::value_t::discarded;
  return j;
}

std::string string_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string bucket_of(const std::string& full_path) {
  const size_t end = full_path.find('/', 1);
  return full_path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

}  // namespace

std::string b2_name_in_bucket(const std::string& full_path) {
  const size_t end = full_path.find('/', 1);
  return end == std::string::npos ? std::string() : full_path.substr(end + 1);
}

B2Connection::B2Connection() {
  auth_type = AUTH_B2;
  lists_late = 1;
}

void B2Connection::finish_setup() {
  std::string name;
  std::string remote;
  bool has_remote = false;
  {
    std::lock_guard lock(credentials_mutex);
    if (auto it = options.find("username"); it != options.end()) name = it->second;
    if (auto it = options.find("remotePath"); it != options.end()) {
      has_remote = true;
      remote = it->second;
    }
    user = name;
  }
  const std::string secret = prompt_credentials();
  std::lock_guard lock(credentials_mutex);
  password = secret;
  if (has_remote) {
    if (!remote.empty() && remote[0] != '/') remote = "/" + remote;
    while (remote.size() > 1 && remote.back() == '/') remote.pop_back();
    path_prefix = remote == "/" ? std::string() : remote;
  }
}

void B2Connection::resolve_root() {
  {
    std::lock_guard lock(credentials_mutex);
    if (started.load() || options.count("deferAuthorization") != 0) return;
  }
  std::vector<RepoObject> entries;
  const ConnectionResult r = listdir("/", "", entries);
  if (r.ok()) return;
  std::string why;
  switch (r.code) {
    case RESULT_TRANSPORT:
      why = "Could not connect to Backblaze B2";
      break;
    case RESULT_FORBIDDEN:
    case 401: why = "Invalid credentials"; break;
    case RESULT_NOT_FOUND: why = "No such bucket or folder: " + prefix_path("/"); break;
    default:
      why = "Backblaze B2 could not list the drive (" + (r.message.empty() ? std::to_string(r.code) : r.message) + ")";
      break;
  }
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_CONNECT_FAILURE:" + why);
  end_start_failure(0);
}

void B2Connection::ensure_authorization() {
  HTTPConnection::ensure_authorization();
  if (authorized.load() != 0 || started.load()) return;
  {
    std::lock_guard lock(credentials_mutex);
    if (options.count("deferAuthorization") != 0) return;
  }
  if (ParentChannel* n = ParentChannel::instance()) {
    n->send_to_parent(
        "CORVALTINE_CONNECT_FAILURE:Backblaze B2 refused the account id or application key, or could not be reached");
  }
  started = true;  // one line only, also when the exit hook returns
  end_start_failure(0);
}

std::string B2Connection::api_url() {
  ensure_authorization();
  std::lock_guard lock(credentials_mutex);
  return string_member(b2_account, "apiUrl");
}

// ---- Listings

ConnectionResult B2Connection::listdir(std::string path, std::string /*id*/, std::vector<RepoObject>& entries) {
  if (path.empty()) path = "/";
  const std::string full = prefix_path(path);
  if (full.size() < 2) return list_buckets(entries);
  return list_file_names(full, entries);
}

ConnectionResult B2Connection::list_buckets(std::vector<RepoObject>& entries) {
  std::string account_id;
  const std::string base = api_url();
  {
    std::lock_guard lock(credentials_mutex);
    account_id = string_member(b2_account, "accountId");
  }
  if (base.empty()) return ConnectionResult(401);  // not authorized
  HTTPConnectionRequest q(base + "/b2api/v1/b2_list_buckets");
  q.query["accountId"] = account_id;
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) return b2_failure(r);
  const nlohmann::json j = parse_object(r.body);
  if (j.is_discarded() || !j.contains("buckets") || !j["buckets"].is_array()) return ConnectionResultError();
  std::vector<RepoObject> found;
  std::map<std::string, std::string> ids;
  for (const auto& b : j["buckets"]) {
    if (!b.is_object()) return ConnectionResultError();
    RepoObject o = bucket_from_json(b);
    if (o.name.empty()) continue;
    ids[o.name] = o.id;
    found.push_back(std::move(o));
  }
  {
    std::lock_guard lock(bucket_ids_mutex());
    b2_bucket_ids() = std::move(ids);
  }
  entries.insert(entries.end(), found.begin(), found.end());
  return ConnectionResultSuccess();
}

RepoObject B2Connection::bucket_from_json(const nlohmann::json& j) {
  RepoObject o;
  o.name = string_member(j, "bucketName");
  o.id = string_member(j, "bucketId");
  o.size = 0;
  o.mtime = now_seconds();
  o.isdir = 1;
  o.permissions = 0755;
  return o;
}

RepoObject B2Connection::ro_from_json(const nlohmann::json& j) {
  RepoObject o;
  o.permissions = 0755;
  std::string name = string_member(j, "fileName");
  auto fid = j.find("fileId");
  if (fid != j.end() && fid->is_string()) {
    o.id = fid->get<std::string>();
    auto len = j.find("contentLength");
    o.size = len != j.end() && len->is_number_integer() ? len->get<int64_t>() : 0;
    o.isdir = 0;
  } else {
    if (!name.empty() && name.back() == '/') name.pop_back();
    o.isdir = 1;
  }
  o.mtime = now_seconds();
  auto info = j.find("fileInfo");
  if (info != j.end() && info->is_object()) {
    const std::string millis = string_member(*info, "src_last_modified_millis");
    char* end = nullptr;
    const long long v = std::strtoll(millis.c_str(), &end, 10);
    if (!millis.empty() && end != millis.c_str() && v > 0) o.mtime = static_cast<int32_t>(v / 1000);
  }
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  o.name = name;
  return o;
}

ConnectionResult B2Connection::list_file_names(const std::string& full_path, std::vector<RepoObject>& entries) {
  const std::string bucket = bucket_of(full_path);
  ConnectionResult why;
  const std::string id = bucket_id(bucket, &why);
  if (id.empty()) return why;
  nlohmann::json body = {{"bucketId", id}, {"delimiter", "/"}, {"maxFileCount", 1000}};
  std::string prefix = b2_name_in_bucket(full_path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (!prefix.empty()) body["prefix"] = prefix + "/";
  const std::string base = api_url();
  // Rows are kept back until the last page came: a failed page never leaves a partial listing behind.
  std::vector<RepoObject> found;
  for (int page = 0; page < kMaxListingPages; ++page) {
    HTTPConnectionRequest q(base + "/b2api/v1/b2_list_file_names");
    q.method = "POST";
    q.json_body = body;
    const HTTPConnectionResponse r = _perform(std::move(q));
    if (!r.ok) return b2_failure(r);
    const nlohmann::json j = parse_object(r.body);
    if (j.is_discarded() || !j.contains("files") || !j["files"].is_array()) return ConnectionResultError();
    for (const auto& f : j["files"]) {
      if (!f.is_object()) return ConnectionResultError();
      RepoObject o = ro_from_json(f);
      // The folder's own marker is no entry of its listing.
      if (o.name.empty() || (!o.isdir && o.name == kFolderMarker)) continue;
      found.push_back(std::move(o));
    }
    const std::string next = string_member(j, "nextFileName");
    if (next.empty()) {
      entries.insert(entries.end(), found.begin(), found.end());
      return ConnectionResultSuccess();
    }
    if (body.contains("startFileName") && body["startFileName"] == next) return ConnectionResultError();
    body["startFileName"] = next;
  }
  return ConnectionResultError();
}

std::string B2Connection::bucket_id(const std::string& bucket, ConnectionResult* why) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      std::lock_guard lock(bucket_ids_mutex());
      auto it = b2_bucket_ids().find(bucket);
      if (it != b2_bucket_ids().end()) return it->second;
    }
    if (attempt == 1) break;
    std::vector<RepoObject> ignored;
    const ConnectionResult r = list_buckets(ignored);
    if (!r.ok()) {
      *why = r;
      return std::string();
    }
  }
  *why = ConnectionResult(RESULT_NOT_FOUND);
  return std::string();
}

// ---- Uploads

namespace {

struct UploadTarget {
  std::string url;
  std::string token;
};

}  // namespace

ConnectionResult B2Connection::upload(std::string path, std::string /*id*/, std::string /*parent_id*/,
                                      std::shared_ptr<CacheFD> fd, bool* cancel) {
  const std::string full = replace_all(prefix_path(path), "//", "/");
  const std::string name = b2_name_in_bucket(full);
  if (name.empty()) return ConnectionResultError();  // a file directly in the root has no bucket
  ConnectionResult why;
  const std::string bid = bucket_id(bucket_of(full), &why);
  if (bid.empty()) return why;
  // The content's SHA-1 goes first: a file still being written is waited for.
  while (fd->more_may_come()) {
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    fd->wait_for_more(cancel);
  }
  const int64_t size = fd->bytes_present();
  RepoObject o;
  o.name = base_name(path);
  o.mtime = now_seconds();
  o.size = size;
  o.isdir = 0;
  o.permissions = 0755;
  if (size > large_file_threshold) {
    ConnectionResult r = upload_large(full, bid, name, fd, cancel);
    if (!r.ok()) return r;
    o.id = r.object.id;
    return ConnectionResult(o);
  }
  const std::string sha1 = fd->sha1();
  const std::string base = api_url();
  HTTPConnectionResponse r;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HTTPConnectionRequest u(base + "/b2api/v1/b2_get_upload_url");
    u.method = "POST";
    u.json_body = {{"bucketId", bid}};
    const HTTPConnectionResponse ur = _perform(std::move(u));
    if (!ur.ok) return b2_failure(ur);
    const nlohmann::json uj = parse_object(ur.body);
    if (uj.is_discarded()) return ConnectionResultError();
    fd->set_position(0);
    ReadStream stream(path, cancel);
    stream.fd = fd;
    HTTPConnectionRequest q(string_member(uj, "uploadUrl"));
    q.method = "POST";
    q.headers["Authorization"] = string_member(uj, "authorizationToken");
    q.headers["X-Bz-File-Name"] = url_escape(name);
    q.headers["X-Bz-Content-Sha1"] = sha1;
    q.headers["X-Bz-Info-src_last_modified_millis"] = std::to_string(fd->mtime() * 1000);
    q.content_type = "b2/x-auto";
    q.content_length = size;
    q.upload_stream = &stream;
    r = _perform(std::move(q));
    if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
    // An upload URL that expired or is busy is replaced by a new one once.
    if (r.ok || (r.code != 401 && r.code != 503 && r.code != 600)) break;
  }
  if (!r.ok) return b2_failure(r);
  const nlohmann::json j = parse_object(r.body);
  if (!j.is_discarded()) o.id = string_member(j, "fileId");
  return ConnectionResult(o);
}

ConnectionResult B2Connection::upload_large(const std::string& full_path, const std::string& bid,
                                            const std::string& name, const std::shared_ptr<CacheFD>& fd,
                                            bool* cancel) {
  (void)full_path;
  const int64_t size = fd->bytes_present();
  const std::string base = api_url();
  HTTPConnectionRequest s(base + "/b2api/v1/b2_start_large_file");
  s.method = "POST";
  s.json_body = {{"bucketId", bid},
                 {"fileName", name},
                 {"contentType", "b2/x-auto"},
                 {"fileInfo", {{"src_last_modified_millis", std::to_string(fd->mtime() * 1000)}}}};
  const HTTPConnectionResponse sr = _perform(std::move(s));
  if (!sr.ok) return b2_failure(sr);
  const nlohmann::json sj = parse_object(sr.body);
  const std::string file_id = sj.is_discarded() ? std::string() : string_member(sj, "fileId");
  if (file_id.empty()) return ConnectionResultError();

  // At most kMaxParts parts, none below the service's minimum (but the last).
  int64_t part_size = std::max<int64_t>(std::min<int64_t>(kPartSize, std::max<int64_t>(kMinPartSize, size / 4)),
                                        (size + kMaxParts - 1) / kMaxParts);
  const int parts = static_cast<int>((size + part_size - 1) / part_size);
  std::vector<std::string> sha1s(static_cast<size_t>(parts));
  std::atomic<int> next_part{0};
  std::atomic<bool> failed{false};
  std::mutex result_mutex;
  ConnectionResult first_failure = ConnectionResultError();

  auto worker = [&] {
    HTTPConnectionRequest pu(base + "/b2api/v1/b2_get_upload_part_url");
    pu.method = "POST";
    pu.json_body = {{"fileId", file_id}};
    UploadTarget target;
    auto fetch_target = [&]() -> bool {
      HTTPConnectionRequest q(base + "/b2api/v1/b2_get_upload_part_url");
      q.method = "POST";
      q.json_body = {{"fileId", file_id}};
      const HTTPConnectionResponse r = _perform(std::move(q));
      const nlohmann::json j = r.ok ? parse_object(r.body) : nlohmann::json(nlohmann::json::value_t::discarded);
      if (j.is_discarded()) {
        std::lock_guard lock(result_mutex);
        if (!failed.exchange(true)) first_failure = r.ok ? ConnectionResultError() : b2_failure(r);
        return false;
      }
      target = {string_member(j, "uploadUrl"), string_member(j, "authorizationToken")};
      return true;
    };
    if (!fetch_target()) return;
    std::string buffer;
    for (int part = next_part++; part < parts && !failed.load(); part = next_part++) {
      const int64_t offset = static_cast<int64_t>(part) * part_size;
      const int64_t length = std::min(part_size, size - offset);
      buffer.resize(static_cast<size_t>(length));
      int64_t got = 0;
      while (got < length) {
        const int64_t n = fd->read_at(offset + got, buffer.data() + got, length - got);
        if (n <= 0) break;
        got += n;
      }
      if (got != length) {
        std::lock_guard lock(result_mutex);
        if (!failed.exchange(true)) first_failure = ConnectionResultError();
        return;
      }
      SHA1 digest;
      digest.add(buffer);
      sha1s[static_cast<size_t>(part)] = digest.hex_digest();
      HTTPConnectionResponse r;
      for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
        if (cancel != nullptr && *cancel) {
          failed = true;
          return;
        }
        HTTPConnectionRequest q(target.url);
        q.method = "POST";
        q.headers["Authorization"] = target.token;
        q.headers["X-Bz-Part-Number"] = std::to_string(part + 1);
        q.headers["X-Bz-Content-Sha1"] = sha1s[static_cast<size_t>(part)];
        q.content_type = "application/octet-stream";
        q.body = buffer;
        r = _perform(std::move(q));
        if (r.ok) break;
        // Part URLs that are refused or busy are replaced; other refusals end the upload.
        if (r.code != 401 && r.code != 503 && r.code != 600 && r.code != 429 && r.code < 500) break;
        back_off(static_cast<unsigned>(attempt));
        if (!fetch_target()) return;
      }
      if (!r.ok) {
        std::lock_guard lock(result_mutex);
        if (!failed.exchange(true)) first_failure = b2_failure(r);
        return;
      }
    }
  };
  std::vector<std::future<void>> workers;
  for (int i = 0; i < std::min(kParallelParts, parts); ++i) workers.push_back(std::async(std::launch::async, worker));
  for (auto& w : workers) w.get();

  if (!failed.load()) {
    HTTPConnectionRequest f(base + "/b2api/v1/b2_finish_large_file");
    f.method = "POST";
    f.json_body = {{"fileId", file_id}, {"partSha1Array", sha1s}};
    const HTTPConnectionResponse fr = _perform(std::move(f));
    if (fr.ok) {
      RepoObject o;
      o.id = file_id;
      return ConnectionResult(o);
    }
    first_failure = b2_failure(fr);
  }
  cancel_large_file(file_id);
  if (cancel != nullptr && *cancel) return ConnectionResult(RESULT_CANCELLED);
  return first_failure;
}

void B2Connection::cancel_large_file(const std::string& file_id) {
  HTTPConnectionRequest c(api_url() + "/b2api/v1/b2_cancel_large_file");
  c.method = "POST";
  c.json_body = {{"fileId", file_id}};
  const HTTPConnectionResponse r = _perform(std::move(c));
  if (r.ok) ++cancelled_large_files;
  else core::http_log()->info("Could not cancel the large file %v (%v)", file_id, r.code);
}

ConnectionResult B2Connection::mkdir(std::string name, std::string parent, int32_t /*mtime*/) {
  const std::string full = replace_all(prefix_path(parent + "/" + name + "/" + kFolderMarker), "//", "/");
  const std::string in_bucket = b2_name_in_bucket(full);
  if (in_bucket.empty() || in_bucket == kFolderMarker) return ConnectionResultError();  // buckets are not made here
  ConnectionResult why;
  const std::string bid = bucket_id(bucket_of(full), &why);
  if (bid.empty()) return why;
  const std::string base = api_url();
  HTTPConnectionRequest u(base + "/b2api/v1/b2_get_upload_url");
  u.method = "POST";
  u.json_body = {{"bucketId", bid}};
  const HTTPConnectionResponse ur = _perform(std::move(u));
  if (!ur.ok) return b2_failure(ur);
  const nlohmann::json uj = parse_object(ur.body);
  if (uj.is_discarded()) return ConnectionResultError();
  HTTPConnectionRequest q(string_member(uj, "uploadUrl"));
  q.method = "POST";
  q.headers["Authorization"] = string_member(uj, "authorizationToken");
  q.headers["X-Bz-File-Name"] = url_escape(in_bucket);
  q.headers["X-Bz-Content-Sha1"] = kEmptySha1;
  q.content_type = "b2/x-auto";
  q.content_length = 0;
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) return b2_failure(r);
  RepoObject o;
  o.name = name;
  o.isdir = 1;
  o.size = 0;
  o.mtime = now_seconds();
  o.permissions = 0755;
  return ConnectionResult(o);
}

ConnectionResult B2Connection::rename(std::string, std::string, std::string, std::string, std::string, bool) {
  return ConnectionResultError();
}

bool B2Connection::find_file_id(const std::string& bid, const std::string& name, std::string* file_id,
                                ConnectionResult* why) {
  HTTPConnectionRequest q(api_url() + "/b2api/v1/b2_list_file_names");
  q.method = "POST";
  q.json_body = {{"bucketId", bid}, {"startFileName", name}, {"maxFileCount", 1}};
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) {
    *why = b2_failure(r);
    return false;
  }
  const nlohmann::json j = parse_object(r.body);
  if (j.is_discarded() || !j.contains("files") || !j["files"].is_array()) {
    *why = ConnectionResultError();
    return false;
  }
  file_id->clear();
  for (const auto& f : j["files"]) {
    if (f.is_object() && string_member(f, "fileName") == name) *file_id = string_member(f, "fileId");
  }
  return true;
}

ConnectionResult B2Connection::remove(std::string path, std::string id, bool folder) {
  const std::string full = replace_all(prefix_path(path), "//", "/");
  std::string name = b2_name_in_bucket(full);
  if (name.empty()) return ConnectionResultError();  // buckets are not removed here
  if (folder) name += std::string("/") + kFolderMarker;
  ConnectionResult why;
  const std::string bid = bucket_id(bucket_of(full), &why);
  if (bid.empty()) return why;
  // Folders, and files this drive uploaded before a listing supplied their id, are looked up by name.
  if (folder || id.empty()) {
    if (!find_file_id(bid, name, &id, &why)) return why;
    // A folder made of names alone has no marker: it goes away with its last file.
    if (id.empty()) return folder ? ConnectionResultSuccess() : ConnectionResult(RESULT_NOT_FOUND);
  }
  HTTPConnectionRequest q(api_url() + "/b2api/v1/b2_delete_file_version");
  q.method = "POST";
  q.json_body = {{"fileId", id}, {"fileName", name}};
  const HTTPConnectionResponse r = _perform(std::move(q));
  if (!r.ok) return b2_failure(r);
  return ConnectionResultSuccess();
}

HTTPConnectionRequest B2Connection::download_request(const std::string& path, const std::string& id) {
  // Downloads are served on the account's download host, not on its API host.
  ensure_authorization();
  std::string download;
  {
    std::lock_guard lock(credentials_mutex);
    download = string_member(b2_account, "downloadUrl");
  }
  if (!id.empty()) {
    HTTPConnectionRequest q(download + "/b2api/v1/b2_download_file_by_id");
    q.query["fileId"] = id;
    return q;
  }
  // A file not listed since this drive uploaded it: by name.
  const std::string full = replace_all(prefix_path(path), "//", "/");
  return HTTPConnectionRequest(download + "/file/" + url_escape(bucket_of(full)) + "/" +
                               url_escape(b2_name_in_bucket(full)));
}
