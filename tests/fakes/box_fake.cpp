#include "fakes/box_fake.h"

#include <algorithm>
#include <ctime>

#include "core/time_helpers.h"

namespace fakes {
namespace {

void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message,
                nlohmann::json context = nullptr) {
  nlohmann::json body = {{"type", "error"}, {"status", status}, {"code", code}, {"message", message}};
  if (!context.is_null()) body["context_info"] = std::move(context);
  send_json(res, body, status);
}

std::string now_iso() { return format_iso8601(static_cast<int64_t>(std::time(nullptr))); }

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return parts;
}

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
  send_error(res, 409, "item_name_in_use", "Item with the same name already exists",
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
    if (it == nodes_.end() || !it->second.folder) return send_error(res, 404, "not_found", "Not Found");
    std::vector<const Node*> children;
    for (const auto& [cid, node] : nodes_) {
      if (node.parent == id && cid != "0") children.push_back(&node);
    }
    std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
      return a->folder != b->folder ? a->folder : a->name < b->name;
    });
    const size_t offset = req.has_param("offset") ? std::stoul(req.get_param_value("offset")) : 0;
    size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 100;
    limit = std::min<size_t>(limit, 1000);
    if (page_size_ != 0) limit = std::min(limit, page_size_);
    nlohmann::json entries = nlohmann::json::array();
    for (size_t i = offset; i < children.size() && i < offset + limit; ++i) entries.push_back(item_locked(*children[i]));
    send_json(res, {{"total_count", children.size()}, {"entries", entries}, {"offset", offset}, {"limit", limit},
                    {"order", nlohmann::json::array()}});
  });

  s.Get(R"(/2\.0/(folders|files)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[2]);
    if (it == nodes_.end() || it->second.folder != (req.matches[1] == "folders")) {
      return send_error(res, 404, "not_found", "Not Found");
    }
    send_json(res, item_locked(it->second));
  });

  s.Post("/2.0/folders", [this](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("parent")) {
      return send_error(res, 400, "bad_request", "Bad Request");
    }
    std::lock_guard lock(mutex_);
    const std::string parent = body["parent"].value("id", std::string());
    const std::string name = body["name"];
    auto it = nodes_.find(parent);
    if (it == nodes_.end() || !it->second.folder) return send_error(res, 404, "not_found", "Not Found");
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
    if (!body.is_object()) return send_error(res, 400, "bad_request", "Bad Request");
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[2]);
    if (it == nodes_.end() || it->first == "0" || it->second.folder != (req.matches[1] == "folders")) {
      return send_error(res, 404, "not_found", "Not Found");
    }
    Node& node = it->second;
    std::string parent = node.parent;
    if (body.contains("parent") && body["parent"].is_object()) parent = body["parent"].value("id", parent);
    const std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : node.name;
    auto p = nodes_.find(parent);
    if (p == nodes_.end() || !p->second.folder) return send_error(res, 404, "not_found", "Not Found");
    // A folder cannot go below itself.
    for (std::string up = parent; !up.empty(); up = nodes_.at(up).parent) {
      if (up == node.id) return send_error(res, 400, "bad_request", "Cannot move a folder into itself");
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
      return send_error(res, 404, "not_found", "Not Found");
    }
    if (it->second.folder && req.get_param_value("recursive") != "true") {
      for (const auto& [cid, node] : nodes_) {
        if (node.parent == id) return send_error(res, 400, "folder_not_empty", "Folder is not empty");
      }
    }
    remove_locked(id);
    res.status = 204;
  });

  s.Get(R"(/2\.0/files/(\w+)/content)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[1]);
    if (it == nodes_.end() || it->second.folder) return send_error(res, 404, "not_found", "Not Found");
    std::shared_ptr<const std::string> content = it->second.content;
    std::string version = it->second.version_id;
    if (req.has_param("version")) {
      version = req.get_param_value("version");
      content = nullptr;
      if (version == it->second.version_id) content = it->second.content;
      for (const Version& v : it->second.versions) {
        if (v.id == version) content = v.content;
      }
      if (!content) return send_error(res, 404, "not_found", "Version not found");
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
    if (it == nodes_.end() || it->second.folder) return send_error(res, 404, "not_found", "Not Found");
    std::shared_ptr<const std::string> content;
    if (req.matches[2] == it->second.version_id) content = it->second.content;
    for (const Version& v : it->second.versions) {
      if (v.id == req.matches[2]) content = v.content;
    }
    if (!content) return send_error(res, 404, "not_found", "Not Found");
    // The library applies a Range header itself (206 with the slice).
    res.set_content(*content, "application/octet-stream");
  });

  s.Get(R"(/2\.0/files/(\w+)/versions)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(req.matches[1]);
    if (it == nodes_.end() || it->second.folder) return send_error(res, 404, "not_found", "Not Found");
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

  auto upload = [this](const httplib::Request& req, httplib::Response& res) {
    // Like the service: the "attributes" part by name, the content as the part that carries a file
    // name, whatever that part is called.
    const httplib::MultipartFormData* file_part = nullptr;
    for (const auto& [name, p] : req.files) {
      if (name != "attributes" && !p.filename.empty() && file_part == nullptr) file_part = &p;
    }
    // A new version may come without attributes; a new file needs them.
    const bool new_version = req.matches.size() > 1;
    if (file_part == nullptr || (!new_version && !req.has_file("attributes"))) {
      return send_error(res, 400, "bad_request", "attributes and file parts are required");
    }
    const nlohmann::json attributes =
        req.has_file("attributes") ? nlohmann::json::parse(req.get_file_value("attributes").content, nullptr, false)
                                   : nlohmann::json::object();
    const httplib::MultipartFormData& part = *file_part;
    std::lock_guard lock(mutex_);
    Node* n = nullptr;
    if (new_version) {
      auto it = nodes_.find(req.matches[1]);
      if (it == nodes_.end() || it->second.folder) return send_error(res, 404, "not_found", "Not Found");
      n = &it->second;
      n->versions.push_back({n->version_id, n->content, n->modified_at});
      if (attributes.is_object() && attributes.contains("name") && attributes["name"].is_string()) {
        n->name = attributes["name"];
      }
    } else {
      if (!attributes.is_object() || !attributes.contains("name") || !attributes.contains("parent")) {
        return send_error(res, 400, "bad_request", "attributes need a name and a parent");
      }
      const std::string parent = attributes["parent"].value("id", std::string());
      const std::string name = attributes["name"];
      auto p = nodes_.find(parent);
      if (p == nodes_.end() || !p->second.folder) return send_error(res, 404, "not_found", "Not Found");
      if (const Node* existing = child_locked(parent, name)) return conflict(res, *existing);
      Node fresh;
      fresh.id = new_id_locked();
      fresh.parent = parent;
      fresh.name = name;
      n = &nodes_.emplace(fresh.id, fresh).first->second;
    }
    n->content = std::make_shared<const std::string>(part.content);
    n->modified_at = now_iso();
    n->content_modified_at = attributes.is_object() && attributes.contains("content_modified_at")
                                 ? attributes["content_modified_at"].get<std::string>()
                                 : n->modified_at;
    n->version_id = new_id_locked();
    send_json(res, {{"total_count", 1}, {"entries", nlohmann::json::array({item_locked(*n)})}}, 201);
  };
  s.Post("/api/2.0/files/content", upload);
  s.Post(R"(/api/2\.0/files/(\w+)/content)", upload);
}

}  // namespace fakes
