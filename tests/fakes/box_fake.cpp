#include "fakes/box_fake.h"

#include <algorithm>
#include <strings.h>

#include <cstdio>
#include <ctime>

#include "core/aws_sign.h"
#include "core/sha.h"
#include "core/time_helpers.h"
#include "support/paths.h"

namespace fakes {
namespace {

void send_box_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                    nlohmann::json context = nullptr) {
  nlohmann::json body = {{"type", "error"}, {"status", status}, {"code", code}, {"message", message}};
  if (!context.is_null()) body["context_info"] = std::move(context);
  send_json(res, body, status);
}

// Whether the "Digest" header `header` is "sha=<base64 SHA-1 of bytes>" (the algorithm's name in any
// case, as RFC 3230 has it).
bool digest_matches(const std::string& header, const std::string& bytes) {
  class SHA1 digest;
  digest.add(bytes);
  unsigned char raw[::SHA1::kDigestSize];
  digest.raw_digest(raw);
  return header.size() > 4 && strncasecmp(header.c_str(), "sha=", 4) == 0 &&
         header.substr(4) == base64_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string now_iso() { return format_iso8601(static_cast<int64_t>(std::time(nullptr))); }

using testing_support::split_path;

}  // namespace

BoxFake::BoxFake() : OAuthTokens("box"), core_({kApiHost, kUploadHost, kWebHost, kDownloadHost}) {
  Node root;
  root.id = "0";
  root.name = "All Files";
  root.folder = true;
  root.modified_at = now_iso();
  nodes_.emplace("0", root);
  add_routes();
}

BoxFake::~BoxFake() { core_.stop(); }

std::string BoxFake::connect_to() const {
  return core_.connect_to(kApiHost) + "," + core_.connect_to(kUploadHost) + "," + core_.connect_to(kWebHost) + "," +
         core_.connect_to(kDownloadHost);
}

void BoxFake::set_page_size(size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
void BoxFake::set_upload_limits(int64_t direct_limit, int64_t part_size, int64_t min_session_size) {
  std::lock_guard lock(mutex_);
  direct_limit_ = direct_limit;
  part_size_ = part_size;
  min_session_size_ = min_session_size;
}
void BoxFake::set_max_offset(size_t n) {
  std::lock_guard lock(mutex_);
  max_offset_ = n;
}
size_t BoxFake::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}
void BoxFake::set_space(int64_t used, int64_t total) {
  std::lock_guard lock(mutex_);
  used_ = used;
  total_ = total;
}
void BoxFake::set_location_header(const std::string& name) {
  std::lock_guard lock(mutex_);
  location_header_ = name;
}
void BoxFake::set_download_base(const std::string& base) {
  std::lock_guard lock(mutex_);
  download_base_ = base;
}
void BoxFake::set_content_redirect(bool redirect) {
  std::lock_guard lock(mutex_);
  redirect_ = redirect;
}
void BoxFake::script(Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

std::string BoxFake::new_id_locked() { return std::to_string(next_id_++); }

const BoxFake::Node* BoxFake::child_locked(const std::string& parent, const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    if (node.parent == parent && id != "0" && node.name == name) return &node;
  }
  return nullptr;
}

std::string BoxFake::find_path_locked(const std::string& path) const {
  std::string id = "0";
  for (const std::string& part : split_path(path)) {
    const Node* child = child_locked(id, part);
    if (child == nullptr) return std::string();
    id = child->id;
  }
  return id;
}

std::string BoxFake::path_of_locked(const Node& node) const {
  if (node.id == "0") return std::string();
  return path_of_locked(nodes_.at(node.parent)) + "/" + node.name;
}

std::string BoxFake::put_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string id = "0";
  for (const std::string& part : split_path(path)) {
    const Node* child = child_locked(id, part);
    if (child == nullptr) {
      Node n;
      n.id = new_id_locked();
      n.parent = id;
      n.name = part;
      n.folder = true;
      n.modified_at = now_iso();
      nodes_.emplace(n.id, n);
      id = n.id;
    } else {
      id = child->id;
    }
  }
  return id;
}

std::string BoxFake::put_file(const std::string& path, const std::string& content, const std::string& modified_at) {
  const size_t slash = path.rfind('/');
  const std::string parent = put_folder(path.substr(0, slash));
  std::lock_guard lock(mutex_);
  const std::string name = path.substr(slash + 1);
  const Node* existing = child_locked(parent, name);
  Node* n = nullptr;
  if (existing != nullptr) {
    n = &nodes_.at(existing->id);
    n->versions.push_back({n->version_id, n->content, n->modified_at});
  } else {
    Node fresh;
    fresh.id = new_id_locked();
    fresh.parent = parent;
    fresh.name = name;
    n = &nodes_.emplace(fresh.id, fresh).first->second;
  }
  n->content = std::make_shared<const std::string>(content);
  n->modified_at = modified_at.empty() ? now_iso() : modified_at;
  n->content_modified_at = n->modified_at;
  n->version_id = new_id_locked();
  return n->id;
}

void BoxFake::set_can_upload(const std::string& path, bool can_upload) {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  if (!id.empty()) nodes_.at(id).can_upload = can_upload;
}

std::optional<std::string> BoxFake::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  if (id.empty() || nodes_.at(id).folder) return std::nullopt;
  return *nodes_.at(id).content;
}

bool BoxFake::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  return !id.empty() && nodes_.at(id).folder;
}

std::string BoxFake::id_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return find_path_locked(path);
}

std::vector<std::string> BoxFake::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, node] : nodes_) {
    if (id != "0") out.push_back(path_of_locked(node));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> BoxFake::versions(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  const std::string id = find_path_locked(path);
  if (id.empty()) return out;
  for (const Version& v : nodes_.at(id).versions) out.push_back(*v.content);
  return out;
}

nlohmann::json BoxFake::item_locked(const Node& node) const {
  nlohmann::json item = {{"type", node.folder ? "folder" : "file"},
                         {"id", node.id},
                         {"etag", std::to_string(node.versions.size())},
                         {"name", node.name},
                         {"modified_at", node.modified_at},
                         {"created_at", node.modified_at},
                         {"item_status", "active"},
                         {"permissions", {{"can_upload", node.can_upload}, {"can_download", true}}}};
  if (node.folder) {
    int64_t size = 0;
    item["size"] = size;
  } else {
    item["size"] = node.content->size();
    item["content_modified_at"] = node.content_modified_at;
    item["file_version"] = {{"type", "file_version"}, {"id", node.version_id}};
  }
  if (node.id != "0") {
    const Node& parent = nodes_.at(node.parent);
    item["parent"] = {{"type", "folder"}, {"id", parent.id}, {"name", parent.name}};
  }
  return item;
}

void BoxFake::conflict(httplib::Response& res, const Node& existing) const {
  send_box_error(res, 409, "item_name_in_use", "Item with the same name already exists",
                 {{"conflicts", nlohmann::json::array({item_locked(existing)})}});
}

void BoxFake::remove_locked(const std::string& id) {
  std::vector<std::string> children;
  for (const auto& [cid, node] : nodes_) {
    if (node.parent == id && cid != "0") children.push_back(cid);
  }
  for (const std::string& c : children) remove_locked(c);
  nodes_.erase(id);
}

bool BoxFake::intercept(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (answer_scripted(scripted_, req, res)) return true;
  if (req.path == "/api/oauth2/token" || req.path == "/oauth2/token" || req.path.rfind("/blob/", 0) == 0) {
    return false;
  }
  if (!accepts_locked(req)) {
    res.set_header("WWW-Authenticate", "Bearer realm=\"Service\", error=\"invalid_token\"");
    res.status = 401;
    return true;
  }
  return false;
}

void BoxFake::add_routes() {
  httplib::Server& server = core_.server();
  // The core's injected faults run before routing; scripted replies and the token check come first in
  // every route.
  struct Routes {
    BoxFake* fake;
    httplib::Server& server;
    httplib::Server::Handler guard(httplib::Server::Handler h) const {
      return [f = fake, h](const httplib::Request& req, httplib::Response& res) {
        if (!f->intercept(req, res)) h(req, res);
      };
    }
    void Get(const std::string& p, httplib::Server::Handler h) const { server.Get(p, guard(std::move(h))); }
    void Post(const std::string& p, httplib::Server::Handler h) const { server.Post(p, guard(std::move(h))); }
    void Put(const std::string& p, httplib::Server::Handler h) const { server.Put(p, guard(std::move(h))); }
    void Delete(const std::string& p, httplib::Server::Handler h) const { server.Delete(p, guard(std::move(h))); }
  };
  const Routes s{this, server};

  auto token = [this](const httplib::Request& req, httplib::Response& res) {
    answer_refresh_grant(req, res, [](const httplib::Request& r) {
      return r.get_param_value("client_secret") == kClientSecret && r.get_param_value("client_id").size() == 32;
    });
  };
  s.Post("/api/oauth2/token", token);
  s.Post("/oauth2/token", token);

  s.Get(R"(/2\.0/folders/(\w+)/items)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string id = req.matches[1];
    auto it = nodes_.find(id);
    if (it == nodes_.end() || !it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    std::vector<const Node*> children;
    for (const auto& [cid, node] : nodes_) {
      if (node.parent == id && cid != "0") children.push_back(&node);
    }
    std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
      return a->folder != b->folder ? a->folder : a->name < b->name;
    });
    size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
    limit = std::min<size_t>(limit, 1000);
    if (page_size_ != 0) limit = std::min(limit, page_size_);
    nlohmann::json entries = nlohmann::json::array();
    if (req.get_param_value("usemarker") == "true") {
      // Only one way of paging at a time; the marker is opaque to the client.
      if (req.has_param("offset")) return send_box_error(res, 400, "bad_request", "offset and usemarker together");
      const std::string marker = req.get_param_value("marker");
      size_t from = 0;
      if (!marker.empty()) {
        if (marker.rfind("m", 0) != 0) return send_box_error(res, 400, "invalid_parameter", "Invalid marker");
        from = std::stoul(marker.substr(1));
      }
      for (size_t i = from; i < children.size() && i < from + limit; ++i) entries.push_back(item_locked(*children[i]));
      const size_t next = from + limit;
      send_json(res, {{"entries", entries},
                      {"limit", limit},
                      {"next_marker", next < children.size() ? nlohmann::json("m" + std::to_string(next)) : nlohmann::json()},
                      {"order", nlohmann::json::array()}});
      return;
    }
    const size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
    if (offset > max_offset_) {
      return send_box_error(res, 400, "invalid_parameter", "offset above the limit; use marker-based paging");
    }
    for (size_t i = offset; i < children.size() && i < offset + limit; ++i) entries.push_back(item_locked(*children[i]));
    send_json(res, {{"total_count", children.size()}, {"entries", entries}, {"offset", offset}, {"limit", limit},
                    {"order", nlohmann::json::array()}});
  });

  s.Get(R"(/2\.0/(folders|files)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[2]);
    if (it == nodes_.end() || it->second.folder != (req.matches[1] == "folders")) {
      return send_box_error(res, 404, "not_found", "Not Found");
    }
    send_json(res, item_locked(it->second));
  });

  s.Post("/2.0/folders", [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("parent")) {
      return send_box_error(res, 400, "bad_request", "Bad Request");
    }
    std::lock_guard lock(mutex_);
    const std::string parent = body["parent"].value("id", std::string());
    const std::string name = body["name"];
    auto it = nodes_.find(parent);
    if (it == nodes_.end() || !it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    if (const Node* existing = child_locked(parent, name)) return conflict(res, *existing);
    Node n;
    n.id = new_id_locked();
    n.parent = parent;
    n.name = name;
    n.folder = true;
    n.modified_at = now_iso();
    nodes_.emplace(n.id, n);
    send_json(res, item_locked(n), 201);
  });

  s.Put(R"(/2\.0/(folders|files)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_box_error(res, 400, "bad_request", "Bad Request");
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[2]);
    if (it == nodes_.end() || it->first == "0" || it->second.folder != (req.matches[1] == "folders")) {
      return send_box_error(res, 404, "not_found", "Not Found");
    }
    Node& node = it->second;
    std::string parent = node.parent;
    if (body.contains("parent") && body["parent"].is_object()) parent = body["parent"].value("id", parent);
    const std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : node.name;
    auto p = nodes_.find(parent);
    if (p == nodes_.end() || !p->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    // A folder cannot go below itself.
    for (std::string up = parent; !up.empty(); up = nodes_.at(up).parent) {
      if (up == node.id) return send_box_error(res, 400, "bad_request", "Cannot move a folder into itself");
      if (up == "0") break;
    }
    const Node* existing = child_locked(parent, name);
    if (existing != nullptr && existing != &node) return conflict(res, *existing);
    node.parent = parent;
    node.name = name;
    node.modified_at = now_iso();
    send_json(res, item_locked(node));
  });

  s.Delete(R"(/2\.0/(folders|files)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string id = req.matches[2];
    auto it = nodes_.find(id);
    if (it == nodes_.end() || id == "0" || it->second.folder != (req.matches[1] == "folders")) {
      return send_box_error(res, 404, "not_found", "Not Found");
    }
    if (it->second.folder && req.get_param_value("recursive") != "true") {
      for (const auto& [cid, node] : nodes_) {
        if (node.parent == id) return send_box_error(res, 400, "folder_not_empty", "Folder is not empty");
      }
    }
    remove_locked(id);
    res.status = 204;
  });

  s.Get(R"(/2\.0/files/(\w+)/content)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[1]);
    if (it == nodes_.end() || it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    std::shared_ptr<const std::string> content = it->second.content;
    std::string version = it->second.version_id;
    if (req.has_param("version")) {
      version = req.get_param_value("version");
      content = nullptr;
      if (version == it->second.version_id) content = it->second.content;
      for (const Version& v : it->second.versions) {
        if (v.id == version) content = v.content;
      }
      if (!content) return send_box_error(res, 404, "not_found", "Version not found");
    }
    if (!redirect_) {
      res.set_content(*content, "application/octet-stream");
      return;
    }
    res.status = 302;
    res.set_header(location_header_.c_str(), download_base_ + "/blob/" + it->first + "/" +
                                                 version + "?sig=fake");
  });

  s.Get(R"(/blob/(\w+)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[1]);
    if (it == nodes_.end() || it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    std::shared_ptr<const std::string> content;
    if (req.matches[2] == it->second.version_id) content = it->second.content;
    for (const Version& v : it->second.versions) {
      if (v.id == req.matches[2]) content = v.content;
    }
    if (!content) return send_box_error(res, 404, "not_found", "Not Found");
    // The library applies a Range header itself (206 with the slice).
    res.set_content(*content, "application/octet-stream");
  });

  s.Get(R"(/2\.0/files/(\w+)/versions)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[1]);
    if (it == nodes_.end() || it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    nlohmann::json entries = nlohmann::json::array();
    // Newest first, as the service lists them.
    for (auto v = it->second.versions.rbegin(); v != it->second.versions.rend(); ++v) {
      entries.push_back({{"type", "file_version"}, {"id", v->id}, {"name", it->second.name},
                         {"size", v->content->size()}, {"modified_at", v->modified_at}});
    }
    send_json(res, {{"total_count", entries.size()}, {"entries", entries}});
  });

  s.Get("/2.0/users/me", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    int64_t used = used_;
    if (used < 0) {
      used = 0;
      for (const auto& [id, node] : nodes_) {
        if (!node.folder) used += static_cast<int64_t>(node.content->size());
      }
    }
    send_json(res, {{"type", "user"}, {"id", "11446498"}, {"name", "Test User"}, {"login", "test@example.com"},
                    {"space_amount", total_}, {"space_used", used}});
  });

  auto upload = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // The parts in the order they came, each with its headers and bytes.
    std::vector<httplib::MultipartFormData> parts;
    const bool whole = req.is_multipart_form_data() &&
                       reader(
                           [&](const httplib::MultipartFormData& part) {
                             parts.push_back(part);
                             return true;
                           },
                           [&](const char* data, size_t n) {
                             if (parts.empty()) return false;
                             parts.back().content.append(data, n);
                             return true;
                           });
    if (intercept(req, res)) return;
    if (!whole) {
      res.set_header("Connection", "close");  // the rest of the body is still unread
      return send_box_error(res, 400, "bad_request", "malformed multipart/form-data");
    }
    form_upload(req, res, parts);
  };
  server.Post("/api/2.0/files/content", upload);
  server.Post(R"(/api/2\.0/files/(\w+)/content)", upload);
  add_session_routes();
}

void BoxFake::form_upload(const httplib::Request& req, httplib::Response& res,
                          std::vector<httplib::MultipartFormData>& parts) {
  // Like the service: the "attributes" part by name and before the content, the content as the part
  // that carries a file name, whatever that part is called.
  const httplib::MultipartFormData* file_part = nullptr;
  const httplib::MultipartFormData* attributes_part = nullptr;
  for (const httplib::MultipartFormData& p : parts) {
    if (p.name == "attributes") {
      if (file_part != nullptr) {
        return send_box_error(res, 400, "metadata_after_file_contents", "attributes must come before the file");
      }
      attributes_part = &p;
    } else if (!p.filename.empty() && file_part == nullptr) {
      file_part = &p;
    }
  }
  // A new version may come without attributes; a new file needs them.
  const bool new_version = req.matches.size() > 1;
  if (file_part == nullptr || (!new_version && attributes_part == nullptr)) {
    return send_box_error(res, 400, "bad_request", "attributes and file parts are required");
  }
  const nlohmann::json attributes = attributes_part != nullptr
                                        ? nlohmann::json::parse(attributes_part->content, nullptr, false)
                                        : nlohmann::json::object();
  std::lock_guard lock(mutex_);
  if (static_cast<int64_t>(file_part->content.size()) > direct_limit_) {
    return send_box_error(res, 413, "file_size_limit_exceeded", "use a chunked upload session for files this large");
  }
  if (!new_version &&
      (!attributes.is_object() || !attributes.contains("name") || !attributes.contains("parent"))) {
    return send_box_error(res, 400, "bad_request", "attributes need a name and a parent");
  }
  const std::string parent = new_version ? std::string() : attributes["parent"].value("id", std::string());
  const std::string name = attributes.is_object() && attributes.contains("name") && attributes["name"].is_string()
                               ? attributes["name"].get<std::string>()
                               : std::string();
  store_upload_locked(res, new_version ? std::string(req.matches[1]) : std::string(), parent, name,
                      std::move(parts[static_cast<size_t>(file_part - parts.data())].content), attributes);
}

void BoxFake::store_upload_locked(httplib::Response& res, const std::string& file_id, const std::string& parent,
                                  const std::string& name, std::string content, const nlohmann::json& attributes) {
  Node* n = nullptr;
  if (!file_id.empty()) {
    auto it = nodes_.find(file_id);
    if (it == nodes_.end() || it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    n = &it->second;
    n->versions.push_back({n->version_id, n->content, n->modified_at});
    if (!name.empty()) n->name = name;
  } else {
    auto p = nodes_.find(parent);
    if (p == nodes_.end() || !p->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    if (const Node* existing = child_locked(parent, name)) return conflict(res, *existing);
    Node fresh;
    fresh.id = new_id_locked();
    fresh.parent = parent;
    fresh.name = name;
    n = &nodes_.emplace(fresh.id, fresh).first->second;
  }
  n->content = std::make_shared<const std::string>(std::move(content));
  n->modified_at = now_iso();
  n->content_modified_at = attributes.is_object() && attributes.contains("content_modified_at")
                               ? attributes["content_modified_at"].get<std::string>()
                               : n->modified_at;
  n->version_id = new_id_locked();
  send_json(res, {{"total_count", 1}, {"entries", nlohmann::json::array({item_locked(*n)})}}, 201);
}

void BoxFake::add_session_routes() {
  httplib::Server& server = core_.server();
  auto guard = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      if (!intercept(req, res)) handler(req, res);
    };
  };

  // Create: {folder_id, file_size, file_name} for a new file, {file_size[, file_name]} for a new version.
  auto create = [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("file_size") || !body["file_size"].is_number_integer()) {
      return send_box_error(res, 400, "bad_request", "file_size is required");
    }
    std::lock_guard lock(mutex_);
    Session session;
    session.size = body["file_size"].get<int64_t>();
    if (session.size < min_session_size_) {
      return send_box_error(res, 400, "file_size_too_small", "chunked uploads take files of 20MB and more");
    }
    session.name = body.value("file_name", std::string());
    if (req.matches.size() > 1) {
      session.file_id = req.matches[1];
      auto it = nodes_.find(session.file_id);
      if (it == nodes_.end() || it->second.folder) return send_box_error(res, 404, "not_found", "Not Found");
    } else {
      session.folder_id = body.value("folder_id", std::string());
      auto p = nodes_.find(session.folder_id);
      if (session.name.empty() || p == nodes_.end() || !p->second.folder) {
        return send_box_error(res, 404, "not_found", "Not Found");
      }
      if (const Node* existing = child_locked(session.folder_id, session.name)) return conflict(res, *existing);
    }
    const std::string id = "S" + new_id_locked();
    sessions_.emplace(id, session);
    const std::string base = std::string("https://") + kUploadHost + "/api/2.0/files/upload_sessions/" + id;
    send_json(res,
              {{"id", id},
               {"type", "upload_session"},
               {"session_expires_at", format_iso8601(static_cast<int64_t>(std::time(nullptr)) + 86400)},
               {"part_size", part_size_},
               {"total_parts", (session.size + part_size_ - 1) / part_size_},
               {"num_parts_processed", 0},
               {"session_endpoints",
                {{"upload_part", base}, {"commit", base + "/commit"}, {"abort", base}, {"list_parts", base + "/parts"},
                 {"status", base}}}},
              201);
  };
  server.Post("/api/2.0/files/upload_sessions", guard(create));
  server.Post(R"(/api/2\.0/files/(\w+)/upload_sessions)", guard(create));

  server.Put(R"(/api/2\.0/files/upload_sessions/(\w+))", guard([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(req.matches[1]);
    if (it == sessions_.end()) return send_box_error(res, 404, "not_found", "Upload session not found");
    Session& session = it->second;
    long long first = -1;
    long long last = -1;
    long long total = -1;
    if (std::sscanf(req.get_header_value("Content-Range").c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3 ||
        total != session.size || first < 0 || last < first || last >= total ||
        last - first + 1 != static_cast<long long>(req.body.size())) {
      return send_box_error(res, 416, "range_not_satisfiable", "Content-Range does not match the part");
    }
    // Parts start on a part boundary and are of the part size, but the last.
    if (first % part_size_ != 0 || (last - first + 1 != part_size_ && last + 1 != total)) {
      return send_box_error(res, 416, "range_not_satisfiable", "parts must be of the session's part size");
    }
    if (session.parts.contains(first)) {
      return send_box_error(res, 416, "range_not_satisfiable", "the part overlaps another");
    }
    if (!digest_matches(req.get_header_value("Digest"), req.body)) {
      return send_box_error(res, 412, "sha1_mismatch", "Digest does not match the part");
    }
    class SHA1 hex;
    hex.add(req.body);
    const nlohmann::json record = {{"part_id", "P" + new_id_locked()},
                                   {"offset", first},
                                   {"size", req.body.size()},
                                   {"sha1", hex.hex_digest()}};
    session.parts.emplace(first, req.body);
    session.part_records.emplace(first, record);
    send_json(res, {{"part", record}});
  }));

  server.Delete(R"(/api/2\.0/files/upload_sessions/(\w+))",
                guard([this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  if (sessions_.erase(req.matches[1]) == 0) {
                    return send_box_error(res, 404, "not_found", "Upload session not found");
                  }
                  res.status = 204;
                }));

  server.Post(R"(/api/2\.0/files/upload_sessions/(\w+)/commit)",
              guard([this](const httplib::Request& req, httplib::Response& res) {
                const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
                std::lock_guard lock(mutex_);
                auto it = sessions_.find(req.matches[1]);
                if (it == sessions_.end()) return send_box_error(res, 404, "not_found", "Upload session not found");
                Session& session = it->second;
                if (!body.is_object() || !body.contains("parts") || !body["parts"].is_array()) {
                  return send_box_error(res, 400, "bad_request", "parts are required");
                }
                // The parts named are the parts that came, in order, covering the whole file.
                std::string content;
                auto record = session.part_records.begin();
                for (const nlohmann::json& named : body["parts"]) {
                  if (record == session.part_records.end() || named != record->second) {
                    return send_box_error(res, 400, "invalid_parts", "the parts do not match the uploaded parts");
                  }
                  content += session.parts.at(record->first);
                  ++record;
                }
                if (record != session.part_records.end() || static_cast<int64_t>(content.size()) != session.size) {
                  return send_box_error(res, 400, "invalid_parts", "the parts do not cover the file");
                }
                if (!digest_matches(req.get_header_value("Digest"), content)) {
                  return send_box_error(res, 412, "sha1_mismatch", "Digest does not match the file");
                }
                const nlohmann::json attributes = body.value("attributes", nlohmann::json::object());
                const Session done = session;
                sessions_.erase(it);
                store_upload_locked(res, done.file_id, done.folder_id, done.name, std::move(content), attributes);
              }));
}

}  // namespace fakes
