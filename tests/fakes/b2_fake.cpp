#include "fakes/b2_fake.h"

#include <algorithm>

#include "core/aws_sign.h"
#include "core/helpers.h"
#include "core/sha.h"

namespace fakes {

namespace {

using nlohmann::json;

void error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(json{{"status", status}, {"code", code}, {"message", message}}.dump(), "application/json");
}

// The request's JSON body, or its query keys for a GET.
json arguments(const httplib::Request& req) {
  if (req.method == "GET") {
    json j = json::object();
    for (const auto& [k, v] : req.params) j[k] = v;
    return j;
  }
  json j = json::parse(req.body, nullptr, false);
  return j.is_object() ? j : json();
}

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool chunked(const httplib::Request& req) {
  const std::string te = req.get_header_value("Transfer-Encoding");
  return te.find("chunked") != std::string::npos || !req.has_header("Content-Length");
}

// Serves `content` honouring a "Range: bytes=a-b" header.
void send_b2_content(const httplib::Request& req, httplib::Response& res, const std::string& content,
                     const std::string& type) {
  if (!send_whole_for_range(req, res, content, type)) error(res, 416, "range_not_satisfiable", "bad range");
}

}  // namespace

B2Fake::B2Fake() : service_(std::vector<std::string>{kAuthHost}) {
  token_ = "acct-token-0";
  service_.server().set_payload_max_length(size_t{1} << 31);
  add_routes();
  service_.start();
}

std::string B2Fake::download_url() const { return "https://localhost:" + std::to_string(service_.port()); }

bool B2Fake::on_download_host(const httplib::Request& req) const {
  return req.get_header_value("Host") == "localhost:" + std::to_string(service_.port());
}

std::string B2Fake::new_id(const char* kind) { return std::string(kind) + "_" + std::to_string(next_id_++); }

std::string B2Fake::add_bucket(const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string id = new_id("bkt");
  buckets_[id] = name;
  files_[id];
  return id;
}

std::string B2Fake::bucket_id_of(const std::string& name) const {
  for (const auto& [id, n] : buckets_) {
    if (n == name) return id;
  }
  return std::string();
}

std::string B2Fake::put(const std::string& bucket, const std::string& name, const std::string& content) {
  std::lock_guard lock(mutex_);
  File f;
  f.id = new_id("4_z");
  f.bucket_id = bucket_id_of(bucket);
  f.name = name;
  f.content = content;
  f.sha1 = sha1_hex(content);
  f.content_type = "application/octet-stream";
  f.millis = 1600000000000;
  files_[f.bucket_id][name] = f;
  return f.id;
}

bool B2Fake::get(const std::string& bucket, const std::string& name, std::string* content) const {
  std::lock_guard lock(mutex_);
  auto b = files_.find(bucket_id_of(bucket));
  if (b == files_.end()) return false;
  auto it = b->second.find(name);
  if (it == b->second.end()) return false;
  *content = it->second.content;
  return true;
}

std::vector<std::string> B2Fake::names(const std::string& bucket) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto b = files_.find(bucket_id_of(bucket));
  if (b == files_.end()) return out;
  for (const auto& [n, f] : b->second) out.push_back(n);
  return out;
}

void B2Fake::expire_tokens() {
  std::lock_guard lock(mutex_);
  token_ = "acct-token-" + std::to_string(++token_generation_);
  upload_tokens_.clear();
}

void B2Fake::fail_list_page(int pages) {
  std::lock_guard lock(mutex_);
  list_pages_before_failure_ = pages;
}

int B2Fake::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

size_t B2Fake::unfinished_large_files() const {
  std::lock_guard lock(mutex_);
  return large_.size();
}

bool B2Fake::authorized(const httplib::Request& req, httplib::Response& res) const {
  const std::string given = req.get_header_value("Authorization");
  if (given.empty()) {
    error(res, 401, "bad_auth_token", "missing authorization");
    return false;
  }
  if (given != token_) {
    error(res, 401, "expired_auth_token", "authorization token is expired");
    return false;
  }
  return true;
}

json B2Fake::file_json(const File& f, const char* action) const {
  json info = f.info;
  if (f.millis > 0 && !info.contains("src_last_modified_millis")) info["src_last_modified_millis"] = std::to_string(f.millis);
  return json{{"accountId", kAccountId},
              {"action", action},
              {"bucketId", f.bucket_id},
              {"contentLength", static_cast<int64_t>(f.content.size())},
              {"contentSha1", f.sha1},
              {"contentType", f.content_type},
              {"fileId", f.id},
              {"fileInfo", info},
              {"fileName", f.name},
              {"uploadTimestamp", f.millis}};
}

void B2Fake::add_routes() {
  httplib::Server& s = service_.server();
  // Every call of versions 1 and 2 under one pattern; `call` is its name.
  auto api = [this, &s](const std::string& call,
                        std::function<void(const httplib::Request&, httplib::Response&, const json&)> handler) {
    auto route = [this, handler](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (!authorized(req, res)) return;
      const json args = arguments(req);
      if (args.is_null()) return error(res, 400, "bad_request", "body is not JSON");
      handler(req, res, args);
    };
    s.Get("/b2api/v[12]/" + call, route);
    s.Post("/b2api/v[12]/" + call, route);
  };

  s.Get("/b2api/v[12]/b2_authorize_account", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string expected = "Basic " + base64_encode(std::string(kAccountId) + ":" + kApplicationKey);
    if (req.get_header_value("Authorization") != expected) {
      return error(res, 401, "unauthorized", "invalid application key");
    }
    ++authorizations_;
    const std::string base = service_.url("");
    json allowed = {{"capabilities", {"listBuckets", "listFiles", "readFiles", "writeFiles", "deleteFiles"}},
                    {"bucketId", nullptr},
                    {"bucketName", nullptr},
                    {"namePrefix", nullptr}};
    reply(res, json{{"accountId", kAccountId},
                    {"authorizationToken", token_},
                    {"apiUrl", base},
                    {"downloadUrl", download_url()},
                    {"s3ApiUrl", base},
                    {"recommendedPartSize", 100000000},
                    {"absoluteMinimumPartSize", min_part_size},
                    {"allowed", allowed},
                    {"apiInfo", {{"storageApi", {{"apiUrl", base}, {"downloadUrl", download_url()},
                                                 {"recommendedPartSize", 100000000},
                                                 {"absoluteMinimumPartSize", min_part_size},
                                                 {"allowed", allowed}}}}}});
  });

  api("b2_list_buckets", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    if (str(a, "accountId") != kAccountId) return error(res, 400, "bad_request", "accountId");
    json buckets = json::array();
    for (const auto& [id, name] : buckets_) {
      if (!str(a, "bucketName").empty() && str(a, "bucketName") != name) continue;
      buckets.push_back({{"accountId", kAccountId}, {"bucketId", id}, {"bucketName", name}, {"bucketType", "allPrivate"},
                         {"bucketInfo", json::object()}, {"lifecycleRules", json::array()}, {"revision", 1}});
    }
    reply(res, json{{"buckets", buckets}});
  });

  api("b2_create_bucket", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    const std::string name = str(a, "bucketName");
    if (name.empty()) return error(res, 400, "bad_request", "bucketName");
    if (!bucket_id_of(name).empty()) return error(res, 400, "duplicate_bucket_name", "exists");
    const std::string id = new_id("bkt");
    buckets_[id] = name;
    files_[id];
    reply(res, json{{"accountId", kAccountId}, {"bucketId", id}, {"bucketName", name}, {"bucketType", "allPrivate"}});
  });

  api("b2_list_file_names", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    if (list_pages_before_failure_ >= 0 && list_pages_before_failure_-- == 0) {
      res.status = 503;
      return res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
    }
    auto b = files_.find(str(a, "bucketId"));
    if (b == files_.end()) return error(res, 400, "bad_bucket_id", "no such bucket");
    const std::string prefix = str(a, "prefix");
    const std::string delimiter = str(a, "delimiter");
    const std::string start = str(a, "startFileName");
    int64_t max = 100;
    if (a.contains("maxFileCount")) {
      max = a["maxFileCount"].is_number_integer() ? a["maxFileCount"].get<int64_t>()
                                                    : std::stoll(a["maxFileCount"].get<std::string>());
    }
    if (max < 1 || max > 10000) return error(res, 400, "bad_request", "maxFileCount out of range");
    json files = json::array();
    std::string last;
    json next = nullptr;
    for (auto it = b->second.lower_bound(start); it != b->second.end(); ++it) {
      const File& f = it->second;
      if (!f.name.starts_with(prefix)) continue;
      std::string shown = f.name;
      bool folder = false;
      if (!delimiter.empty()) {
        const size_t d = f.name.find(delimiter, prefix.size());
        if (d != std::string::npos) {
          shown = f.name.substr(0, d + delimiter.size());
          folder = true;
        }
      }
      if (shown == last) continue;
      if (static_cast<int64_t>(files.size()) == max) {
        next = shown;
        break;
      }
      last = shown;
      if (folder) {
        files.push_back({{"action", "folder"}, {"fileId", nullptr}, {"fileName", shown}, {"contentLength", 0},
                         {"fileInfo", json::object()}, {"uploadTimestamp", 0}});
      } else {
        files.push_back(file_json(f));
      }
    }
    reply(res, json{{"files", files}, {"nextFileName", next}});
  });

  api("b2_get_upload_url", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    const std::string bid = str(a, "bucketId");
    if (!buckets_.count(bid)) return error(res, 400, "bad_bucket_id", "no such bucket");
    const std::string token = new_id("upload-token");
    upload_tokens_[token] = bid;
    reply(res, json{{"bucketId", bid}, {"uploadUrl", service_.url("/b2api/v1/b2_upload_file/" + bid)},
                    {"authorizationToken", token}});
  });

  auto upload = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string bid = req.matches[1];
    auto t = upload_tokens_.find(req.get_header_value("Authorization"));
    if (t == upload_tokens_.end() || t->second != bid) return error(res, 401, "expired_auth_token", "upload token");
    if (chunked(req)) return error(res, 400, "bad_request", "chunked transfer encoding is not supported");
    // The server library hands header values over percent-decoded already: decoding again would take a
    // "%" in a name for an escape.
    const std::string name = req.get_header_value("X-Bz-File-Name");
    if (name.empty() || name.starts_with("/") || name.find("//") != std::string::npos) {
      return error(res, 400, "bad_request", "bad file name");
    }
    const std::string sha1 = req.get_header_value("X-Bz-Content-Sha1");
    if (sha1 != sha1_hex(req.body)) return error(res, 400, "bad_request", "sha1 did not match data received");
    File f;
    f.id = new_id("4_z");
    f.bucket_id = bid;
    f.name = name;
    f.content = req.body;
    f.sha1 = sha1;
    f.content_type = req.get_header_value("Content-Type");
    for (const auto& [k, v] : req.headers) {
      if (k.size() > 10 && (k.starts_with("X-Bz-Info-") || k.starts_with("x-bz-info-"))) {
        f.info[k.substr(10)] = v;
      }
    }
    f.millis = 1700000000000;
    files_[bid][name] = f;
    reply(res, file_json(f));
  };
  s.Post(R"(/b2api/v[12]/b2_upload_file/([^/]+))", upload);

  api("b2_delete_file_version", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    const std::string id = str(a, "fileId");
    const std::string name = str(a, "fileName");
    for (auto& [bid, files] : files_) {
      auto it = files.find(name);
      if (it != files.end() && it->second.id == id) {
        files.erase(it);
        return reply(res, json{{"fileId", id}, {"fileName", name}});
      }
    }
    error(res, 400, "file_not_present", "File not present: " + name + " " + id);
  });

  api("b2_download_file_by_id", [this](const httplib::Request& req, httplib::Response& res, const json& a) {
    if (!on_download_host(req)) return error(res, 400, "bad_request", "downloads are served at the downloadUrl");
    const std::string id = str(a, "fileId");
    for (const auto& [bid, files] : files_) {
      for (const auto& [name, f] : files) {
        if (f.id != id) continue;
        res.set_header("x-bz-file-id", f.id);
        res.set_header("x-bz-file-name", url_escape(f.name));
        res.set_header("x-bz-content-sha1", f.sha1);
        return send_b2_content(req, res, f.content,
                               f.content_type.empty() ? "application/octet-stream" : f.content_type);
      }
    }
    error(res, 404, "not_found", "no such file: " + id);
  });

  s.Get(R"(/file/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    if (!on_download_host(req)) return error(res, 400, "bad_request", "downloads are served at the downloadUrl");
    auto b = files_.find(bucket_id_of(req.matches[1]));
    // httplib hands the path over unescaped already.
    const std::string name = req.matches[2];
    if (b == files_.end() || !b->second.count(name)) return error(res, 404, "not_found", "no such file: " + name);
    const File& f = b->second.at(name);
    res.set_header("x-bz-file-id", f.id);
    res.set_header("x-bz-file-name", url_escape(f.name));
    res.set_header("x-bz-content-sha1", f.sha1);
    send_b2_content(req, res, f.content, "application/octet-stream");
  });

  api("b2_start_large_file", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    const std::string bid = str(a, "bucketId");
    if (!buckets_.count(bid)) return error(res, 400, "bad_bucket_id", "no such bucket");
    Large l;
    l.file.id = new_id("4_z_large");
    l.file.bucket_id = bid;
    l.file.name = str(a, "fileName");
    l.file.content_type = str(a, "contentType");
    if (a.contains("fileInfo") && a["fileInfo"].is_object()) l.file.info = a["fileInfo"];
    l.file.millis = 1700000000000;
    large_[l.file.id] = l;
    reply(res, file_json(l.file, "start"));
  });

  api("b2_get_upload_part_url", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    const std::string id = str(a, "fileId");
    if (!large_.count(id)) return error(res, 400, "bad_request", "no such large file");
    const std::string token = new_id("part-token");
    upload_tokens_[token] = id;
    reply(res, json{{"fileId", id}, {"uploadUrl", service_.url("/b2api/v1/b2_upload_part/" + id)},
                    {"authorizationToken", token}});
  });

  s.Post(R"(/b2api/v[12]/b2_upload_part/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Parts arrive side by side: each is hashed before the store is locked.
    const std::string received_sha1 = sha1_hex(req.body);
    std::lock_guard lock(mutex_);
    const std::string id = req.matches[1];
    auto t = upload_tokens_.find(req.get_header_value("Authorization"));
    if (t == upload_tokens_.end() || t->second != id) return error(res, 401, "expired_auth_token", "upload token");
    if (chunked(req)) return error(res, 400, "bad_request", "chunked transfer encoding is not supported");
    auto l = large_.find(id);
    if (l == large_.end()) return error(res, 400, "bad_request", "no such large file");
    const int number = std::atoi(req.get_header_value("X-Bz-Part-Number").c_str());
    if (number < 1 || number > 10000) return error(res, 400, "bad_request", "part number");
    const std::string sha1 = req.get_header_value("X-Bz-Content-Sha1");
    if (sha1 != received_sha1) return error(res, 400, "bad_request", "sha1 did not match data received");
    l->second.parts[number] = req.body;
    l->second.sha1s[number] = sha1;
    reply(res, json{{"fileId", id}, {"partNumber", number}, {"contentLength", req.body.size()}, {"contentSha1", sha1}});
  });

  api("b2_finish_large_file", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    auto l = large_.find(str(a, "fileId"));
    if (l == large_.end()) return error(res, 400, "bad_request", "no such large file");
    if (!a.contains("partSha1Array") || !a["partSha1Array"].is_array()) return error(res, 400, "bad_request", "sha1s");
    const json& sha1s = a["partSha1Array"];
    auto& parts = l->second.parts;
    if (parts.size() < 2 || sha1s.size() != parts.size()) return error(res, 400, "bad_request", "parts missing");
    std::string content;
    size_t total = 0;
    for (const auto& part : parts) total += part.second.size();
    content.reserve(total);
    int expected = 1;
    for (const auto& [n, bytes] : parts) {
      if (n != expected) return error(res, 400, "bad_request", "part numbers are not consecutive");
      if (n < static_cast<int>(parts.size()) && static_cast<int64_t>(bytes.size()) < min_part_size) {
        return error(res, 400, "bad_request", "part too small");
      }
      if (!sha1s[static_cast<size_t>(n - 1)].is_string() || sha1s[static_cast<size_t>(n - 1)] != l->second.sha1s[n]) {
        return error(res, 400, "bad_request", "sha1 of part " + std::to_string(n));
      }
      content += bytes;
      ++expected;
    }
    File& f = files_[l->second.file.bucket_id][l->second.file.name];
    f = std::move(l->second.file);
    f.content = std::move(content);
    f.sha1 = "none";
    large_.erase(l);
    reply(res, file_json(f));
  });

  api("b2_cancel_large_file", [this](const httplib::Request&, httplib::Response& res, const json& a) {
    auto l = large_.find(str(a, "fileId"));
    if (l == large_.end()) return error(res, 400, "bad_request", "no such large file");
    const json out{{"fileId", l->first}, {"fileName", l->second.file.name}, {"accountId", kAccountId},
                   {"bucketId", l->second.file.bucket_id}};
    large_.erase(l);
    reply(res, out);
  });
}

}  // namespace fakes
