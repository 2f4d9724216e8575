#include "fakes/gcs_fake.h"

#include "fakes/multipart.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <regex>

namespace fakes {

namespace {

using nlohmann::json;

void error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", status}, {"message", message}, {"errors", json::array()}}}}.dump(),
                  "application/json");
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(const unsigned char* bytes, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string md5_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return base64(digest, len);
}

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), its four bytes big-endian in base64.
std::string crc32c_base64(const std::string& data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0x82F63B78u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  const unsigned char bytes[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                  static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
  return base64(bytes, 4);
}

// The request's path as sent, still escaped, so that "%2F" inside an object name stays apart from "/".
std::string raw_path(const httplib::Request& req) {
  const std::string t = req.target;
  return t.substr(0, t.find('?'));
}

// Streams `content` (the asked range of it) as the service does: the reply begins at once, and the bytes go
// out after the handler has left the store's lock.
void send_gcs_content(const httplib::Request& req, httplib::Response& res,
                      const std::shared_ptr<const std::string>& content, const std::string& type) {
  if (req.ranges.size() == 1 && req.ranges[0].first >= 0 &&
      static_cast<size_t>(req.ranges[0].first) >= content->size()) {
    return error(res, 416, "Requested range not satisfiable");
  }
  if (content->empty()) return res.set_content(std::string(), type);
  res.set_content_provider(content->size(), type, [content](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(content->data() + offset, std::min<size_t>(length, 1 << 20));
  });
}

}  // namespace

GcsFake::GcsFake() : service_(std::vector<std::string>{kApiHost, kTokenHost}) {
  token_ = "ya29.token-0";
  add_routes();
  service_.start();
}

void GcsFake::add_bucket(const std::string& name) {
  std::lock_guard lock(mutex_);
  buckets_[name];
}

GcsFake::Object GcsFake::make_object(std::string content, std::string content_type, int64_t generation) {
  Object o{std::make_shared<const std::string>(std::move(content)), std::move(content_type), generation, "", ""};
  o.md5 = md5_base64(*o.content);
  o.crc32c = crc32c_base64(*o.content);
  return o;
}

void GcsFake::put(const std::string& bucket, const std::string& name, const std::string& content) {
  std::lock_guard lock(mutex_);
  buckets_[bucket][name] = make_object(content, "application/octet-stream", next_generation_++);
}

bool GcsFake::get(const std::string& bucket, const std::string& name, std::string* content) const {
  std::lock_guard lock(mutex_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end() || !b->second.count(name)) return false;
  *content = *b->second.at(name).content;
  return true;
}

std::vector<std::string> GcsFake::names(const std::string& bucket) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return out;
  for (const auto& [n, o] : b->second) out.push_back(n);
  return out;
}

void GcsFake::expire_tokens() {
  std::lock_guard lock(mutex_);
  token_ = "ya29.token-" + std::to_string(++token_generation_);
}

int GcsFake::token_grants() const {
  std::lock_guard lock(mutex_);
  return grants_;
}

bool GcsFake::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
  res.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
  error(res, 401, "Invalid Credentials");
  return false;
}

json GcsFake::object_json(const std::string& bucket, const std::string& name, const Object& o) const {
  return json{{"kind", "storage#object"},
              {"id", bucket + "/" + name + "/" + std::to_string(o.generation)},
              {"name", name},
              {"bucket", bucket},
              {"generation", std::to_string(o.generation)},
              {"contentType", o.content_type},
              {"size", std::to_string(o.content->size())},
              {"md5Hash", o.md5},
              {"crc32c", o.crc32c},
              {"timeCreated", "2022-04-15T05:20:00.000Z"},
              {"updated", "2022-04-15T05:20:00.000Z"}};
}

void GcsFake::add_routes() {
  httplib::Server& s = service_.server();
  s.Post("/oauth2/v4/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (param(req, "grant_type") != "refresh_token" || param(req, "refresh_token") != kRefreshToken) {
      res.status = 400;
      return res.set_content(R"({"error":"invalid_grant","error_description":"Bad Request"})", "application/json");
    }
    ++grants_;
    reply(res, json{{"access_token", token_}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  });

  s.Get("/storage/v1/b", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    if (param(req, "project") != kProject) return error(res, 400, "Invalid project");
    json items = json::array();
    for (const auto& [name, objects] : buckets_) {
      items.push_back({{"kind", "storage#bucket"}, {"id", name}, {"name", name},
                       {"timeCreated", "2021-03-04T05:06:07.000Z"}, {"updated", "2021-03-04T05:06:07.000Z"}});
    }
    reply(res, json{{"kind", "storage#buckets"}, {"items", items}});
  });
  s.Post("/storage/v1/b", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    const json j = json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.contains("name")) return error(res, 400, "Missing name");
    const std::string name = j["name"];
    if (buckets_.count(name)) return error(res, 409, "Conflict");
    buckets_[name];
    reply(res, json{{"kind", "storage#bucket"}, {"id", name}, {"name", name}, {"timeCreated", "2021-03-04T05:06:07.000Z"}});
  });

  // Object listings.
  s.Get(R"(/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    auto b = buckets_.find(req.matches[1]);
    if (b == buckets_.end()) return error(res, 404, "The specified bucket does not exist.");
    const std::string prefix = param(req, "prefix");
    const std::string delimiter = param(req, "delimiter");
    const std::string start = param(req, "pageToken");
    int max = page_size;
    if (req.has_param("maxResults")) max = std::min(max, std::stoi(param(req, "maxResults")));
    json items = json::array();
    json prefixes = json::array();
    std::string next;
    std::string last_prefix;
    int count = 0;
    for (auto it = b->second.lower_bound(std::max(start, prefix)); it != b->second.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      std::string folder;
      if (!delimiter.empty()) {
        const size_t d = it->first.find(delimiter, prefix.size());
        if (d != std::string::npos) folder = it->first.substr(0, d + delimiter.size());
      }
      if (!folder.empty() && folder == last_prefix) continue;
      if (count == max) {
        next = folder.empty() ? it->first : folder;
        break;
      }
      ++count;
      if (!folder.empty()) {
        prefixes.push_back(folder);
        last_prefix = folder;
      } else {
        items.push_back(object_json(b->first, it->first, it->second));
      }
    }
    json out = {{"kind", "storage#objects"}};
    if (!items.empty()) out["items"] = items;
    if (!prefixes.empty()) out["prefixes"] = prefixes;
    if (!next.empty()) out["nextPageToken"] = next;
    reply(res, out);
  });

  // One object: metadata, its content with alt=media, its removal. The name is one escaped segment.
  auto object_route = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    static const std::regex shape(R"(^(?:/download)?/storage/v1/b/([^/]+)/o/([^/]+)$)");
    std::smatch m;
    const std::string raw = raw_path(req);
    if (!std::regex_match(raw, m, shape)) return error(res, 400, "Bad object path");
    const std::string bucket = unescape(m[1]);
    const std::string name = unescape(m[2]);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return error(res, 404, "The specified bucket does not exist.");
    auto it = b->second.find(name);
    if (it == b->second.end()) return error(res, 404, "No such object: " + bucket + "/" + name);
    if (req.method == "DELETE") {
      b->second.erase(it);
      res.status = 204;
      return;
    }
    if (param(req, "alt") == "media") {
      // The whole object's hashes, whatever range is sent: clients check a whole download against them.
      res.set_header("x-goog-hash", "crc32c=" + it->second.crc32c + ",md5=" + it->second.md5);
      return send_gcs_content(req, res, it->second.content, it->second.content_type);
    }
    reply(res, object_json(bucket, name, it->second));
  };
  s.Get(R"(/storage/v1/b/([^/]+)/o/(.+))", object_route);
  s.Get(R"(/download/storage/v1/b/([^/]+)/o/(.+))", object_route);
  s.Delete(R"(/storage/v1/b/([^/]+)/o/(.+))", object_route);

  // Server-side copies: copyTo and rewriteTo (done in one step).
  s.Post(R"(/storage/v1/b/.*/o/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    static const std::regex shape(R"(^/storage/v1/b/([^/]+)/o/([^/]+)/(copyTo|rewriteTo)/b/([^/]+)/o/([^/]+)$)");
    std::smatch m;
    const std::string raw = raw_path(req);
    if (!std::regex_match(raw, m, shape)) return error(res, 400, "Bad copy path");
    auto sb = buckets_.find(unescape(m[1]));
    auto db = buckets_.find(unescape(m[4]));
    if (sb == buckets_.end() || db == buckets_.end()) return error(res, 404, "The specified bucket does not exist.");
    auto it = sb->second.find(unescape(m[2]));
    if (it == sb->second.end()) return error(res, 404, "No such object");
    Object copy = it->second;
    copy.generation = next_generation_++;
    const std::string dst = unescape(m[5]);
    db->second[dst] = copy;
    const json resource = object_json(db->first, dst, copy);
    if (m[3] == "rewriteTo") {
      const std::string size = std::to_string(copy.content->size());
      return reply(res, json{{"kind", "storage#rewriteResponse"}, {"totalBytesRewritten", size},
                             {"objectSize", size}, {"done", true}, {"resource", resource}});
    }
    reply(res, resource);
  });

  // Uploads: media (name in the query) and multipart (name in the metadata).
  s.Post(R"(/upload/storage/v1/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!authorized(req, res)) return;
    auto b = buckets_.find(req.matches[1]);
    if (b == buckets_.end()) return error(res, 404, "The specified bucket does not exist.");
    const std::string kind = param(req, "uploadType");
    std::string name, content, content_type;
    if (kind == "media") {
      name = param(req, "name");
      content = req.body;
      content_type = req.get_header_value("Content-Type");
    } else if (kind == "multipart") {
      std::string metadata_text;
      if (!split_multipart_related(req.body, multipart_boundary(req.get_header_value("Content-Type")), metadata_text,
                                   content)) {
        return error(res, 400, "Malformed multipart body");
      }
      const json metadata = json::parse(metadata_text, nullptr, false);
      if (!metadata.is_object()) return error(res, 400, "Malformed multipart body");
      // The name may come in the query instead of the metadata, as the service allows.
      name = metadata.value("name", param(req, "name"));
      content_type = metadata.value("contentType", std::string("application/octet-stream"));
    } else {
      return error(res, 400, "Unsupported upload type");
    }
    if (name.empty()) return error(res, 400, "Required parameter: name");
    if (content_type.empty()) content_type = "application/octet-stream";
    const Object o = make_object(std::move(content), std::move(content_type), next_generation_++);
    b->second[name] = o;
    reply(res, object_json(b->first, name, o));
  });
}

}  // namespace fakes
