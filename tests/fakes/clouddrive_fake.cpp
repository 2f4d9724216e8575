#include "fakes/clouddrive_fake.h"

#include <algorithm>
#include <ctime>

#include "core/time_helpers.h"
#include "support/paths.h"

namespace fakes {
namespace {

void send_clouddrive_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, {{"code", code}, {"message", message}}, status);
}

// With fractions of a second, as this service writes its times.
std::string now_iso_frac() { return format_iso8601_frac(static_cast<int64_t>(std::time(nullptr))); }

using testing_support::split_path;

// A property value as the service keeps it: text.
std::string property_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

CloudDriveFake::CloudDriveFake() : OAuthTokens("cd"), core_({kOAuthHost, kDiscoveryHost, kMetadataHost, kContentHost}) {
  std::lock_guard lock(mutex_);
  root_id_ = new_id_locked();
  Node root;
  root.id = root_id_;
  root.folder = true;
  root.modified = now_iso_frac();
  nodes_.emplace(root.id, root);
  add_routes();
}

CloudDriveFake::~CloudDriveFake() { core_.stop(); }

std::string CloudDriveFake::connect_to() const {
  return core_.connect_to(kOAuthHost) + "," + core_.connect_to(kDiscoveryHost) + "," + core_.connect_to(kMetadataHost) +
         "," + core_.connect_to(kContentHost);
}

void CloudDriveFake::set_page_size(size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
void CloudDriveFake::set_quota(int64_t available, int64_t total) {
  std::lock_guard lock(mutex_);
  available_ = available;
  total_ = total;
}
void CloudDriveFake::script(Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}
CloudDriveFake::UploadSeen CloudDriveFake::last_upload() const {
  std::lock_guard lock(mutex_);
  return last_upload_;
}

std::string CloudDriveFake::new_id_locked() {
  // Shaped like the service's ids: 22 characters of letters, digits, "-" and "_".
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint64_t x = (next_id_++) * 0x9E3779B97F4A7C15ull;
  std::string id;
  for (int i = 0; i < 22; ++i) {
    id += kAlphabet[x % 64];
    x = x / 64 + (static_cast<uint64_t>(i) + 1) * 0xBF58476D1CE4E5B9ull;
  }
  return id;
}

bool CloudDriveFake::visible_locked(const Node& node) const {
  for (const Node* n = &node;;) {
    if (n->trashed) return false;
    if (n->parent.empty()) return true;
    auto it = nodes_.find(n->parent);
    if (it == nodes_.end()) return false;
    n = &it->second;
  }
}

const CloudDriveFake::Node* CloudDriveFake::child_locked(const std::string& parent, const std::string& name) const {
  for (const auto& [id, node] : nodes_) {
    if (node.parent == parent && !node.parent.empty() && !node.trashed && node.name == name) return &node;
  }
  return nullptr;
}

std::string CloudDriveFake::find_path_locked(const std::string& path) const {
  std::string id = root_id_;
  for (const std::string& part : split_path(path)) {
    const Node* child = child_locked(id, part);
    if (child == nullptr) return std::string();
    id = child->id;
  }
  return id;
}

std::string CloudDriveFake::path_of_locked(const Node& node) const {
  if (node.parent.empty()) return std::string();
  return path_of_locked(nodes_.at(node.parent)) + "/" + node.name;
}

std::string CloudDriveFake::put_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string id = root_id_;
  for (const std::string& part : split_path(path)) {
    const Node* child = child_locked(id, part);
    if (child == nullptr) {
      Node n;
      n.id = new_id_locked();
      n.parent = id;
      n.name = part;
      n.folder = true;
      n.modified = now_iso_frac();
      nodes_.emplace(n.id, n);
      id = n.id;
    } else {
      id = child->id;
    }
  }
  return id;
}

std::string CloudDriveFake::put_file(const std::string& path, const std::string& content, int64_t client_mtime) {
  const size_t slash = path.rfind('/');
  const std::string parent = put_folder(path.substr(0, slash));
  std::lock_guard lock(mutex_);
  const std::string name = path.substr(slash + 1);
  const Node* existing = child_locked(parent, name);
  Node* n = nullptr;
  if (existing != nullptr) {
    n = &nodes_.at(existing->id);
    ++n->version;
  } else {
    Node fresh;
    fresh.id = new_id_locked();
    fresh.parent = parent;
    fresh.name = name;
    n = &nodes_.emplace(fresh.id, fresh).first->second;
  }
  n->content = std::make_shared<const std::string>(content);
  n->content_type = "application/octet-stream";
  n->modified = now_iso_frac();
  n->client_modified = client_mtime >= 0 ? std::to_string(client_mtime) : std::string();
  return n->id;
}

std::optional<std::string> CloudDriveFake::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  if (id.empty() || nodes_.at(id).folder) return std::nullopt;
  return *nodes_.at(id).content;
}

bool CloudDriveFake::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  return !id.empty() && nodes_.at(id).folder;
}

std::string CloudDriveFake::id_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return find_path_locked(path);
}

std::string CloudDriveFake::client_modified(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string id = find_path_locked(path);
  return id.empty() ? std::string() : nodes_.at(id).client_modified;
}

std::vector<std::string> CloudDriveFake::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, node] : nodes_) {
    if (!node.parent.empty() && visible_locked(node)) out.push_back(path_of_locked(node));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool CloudDriveFake::trashed(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(id);
  return it != nodes_.end() && it->second.trashed;
}

nlohmann::json CloudDriveFake::node_locked(const Node& node) const {
  nlohmann::json item = {
      {"id", node.id},
      {"kind", node.folder ? "FOLDER" : "FILE"},
      {"version", node.version},
      {"modifiedDate", node.modified},
      {"createdDate", node.modified},
      {"status", node.trashed ? "TRASH" : "AVAILABLE"},
      {"isRoot", node.parent.empty()},
      {"parents", node.parent.empty() ? nlohmann::json::array() : nlohmann::json::array({node.parent})}};
  if (!node.parent.empty()) item["name"] = node.name;
  if (!node.folder) {
    item["contentProperties"] = {
        {"size", node.content->size()}, {"version", node.version}, {"contentType", node.content_type}};
  }
  if (!node.client_modified.empty()) {
    item["properties"] = {{kAppKey, {{"clientModifiedDate", node.client_modified}}}};
  }
  return item;
}

bool CloudDriveFake::intercept(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (answer_scripted(scripted_, req, res)) return true;
  if (req.path == "/auth/o2/token") return false;
  if (!accepts_locked(req)) {
    send_clouddrive_error(res, 401, "UNAUTHORIZED", "Token has expired");
    return true;
  }
  return false;
}

void CloudDriveFake::upload(const httplib::Request& req, httplib::Response& res,
                            const std::vector<httplib::MultipartFormData>& form, const std::string& id) {
  if (req.get_param_value("suppress") != "deduplication") {
    return send_clouddrive_error(res, 400, "INVALID_INPUT", "suppress=deduplication expected");
  }
  // Exactly two parts, the metadata first, then the content with its file name.
  if (form.size() != 2 || form[0].name != "metadata" || !form[0].filename.empty() || form[1].name != "content" ||
      form[1].filename.empty()) {
    return send_clouddrive_error(res, 400, "INVALID_INPUT", "a metadata part and then a content part expected");
  }
  const httplib::MultipartFormData& content = form[1];
  const nlohmann::json metadata = nlohmann::json::parse(form[0].content, nullptr, false);
  if (!metadata.is_object() || metadata.value("kind", std::string()) != "FILE" || !metadata.contains("name") ||
      !metadata["name"].is_string()) {
    return send_clouddrive_error(res, 400, "INVALID_INPUT", "metadata needs a name and kind FILE");
  }
  std::string client_modified;
  if (metadata.contains("properties") && metadata["properties"].contains(kAppKey) &&
      metadata["properties"][kAppKey].contains("clientModifiedDate")) {
    client_modified = property_text(metadata["properties"][kAppKey]["clientModifiedDate"]);
  }
  std::lock_guard lock(mutex_);
  last_upload_ = {req.method,           form[0].content,        content.filename,
                  content.content_type, content.content.size(), req.get_header_value("Content-Length")};
  Node* n = nullptr;
  if (!id.empty()) {
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.folder || !visible_locked(it->second)) {
      return send_clouddrive_error(res, 404, "NOT_FOUND", "Node not found");
    }
    n = &it->second;
    ++n->version;
  } else {
    const nlohmann::json& parents = metadata.contains("parents") ? metadata["parents"] : nlohmann::json();
    if (!parents.is_array() || parents.size() != 1 || !parents[0].is_string()) {
      return send_clouddrive_error(res, 400, "INVALID_INPUT", "one parent expected");
    }
    const std::string parent = parents[0];
    auto p = nodes_.find(parent);
    if (p == nodes_.end() || !p->second.folder || !visible_locked(p->second)) {
      return send_clouddrive_error(res, 404, "NOT_FOUND", "Parent not found");
    }
    const std::string name = metadata["name"];
    if (const Node* existing = child_locked(parent, name)) {
      return send_json(res,
                       {{"code", "NAME_ALREADY_EXISTS"},
                        {"message", "Node with the name " + name + " already exists under parentId " + parent},
                        {"info", {{"nodeId", existing->id}}}},
                       409);
    }
    Node fresh;
    fresh.id = new_id_locked();
    fresh.parent = parent;
    fresh.name = name;
    n = &nodes_.emplace(fresh.id, fresh).first->second;
  }
  n->content = std::make_shared<const std::string>(content.content);
  n->content_type = content.content_type;
  n->modified = now_iso_frac();
  n->client_modified = client_modified;
  send_json(res, node_locked(*n), id.empty() ? 201 : 200);
}

void CloudDriveFake::add_routes() {
  httplib::Server& server = core_.server();
  // The core's injected faults run before routing; scripted replies and the token check come first in
  // every route.
  auto guard = [this](httplib::Server::Handler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res) {
      if (!intercept(req, res)) h(req, res);
    };
  };
  // Upload bodies are read part by part, in the order they came.
  using UploadHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const std::vector<httplib::MultipartFormData>&)>;
  auto guard_reader = [this](UploadHandler h) {
    return [this, h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      std::vector<httplib::MultipartFormData> form;
      if (req.is_multipart_form_data()) {
        reader(
            [&](const httplib::MultipartFormData& header) {
              form.push_back(header);
              return true;
            },
            [&](const char* data, size_t n) {
              form.back().content.append(data, n);
              return true;
            });
      } else {
        reader([](const char*, size_t) { return true; });
      }
      if (intercept(req, res)) return;
      if (!req.is_multipart_form_data()) {
        return send_clouddrive_error(res, 400, "INVALID_INPUT", "multipart/form-data expected");
      }
      h(req, res, form);
    };
  };

  server.Post(
      "/auth/o2/token", guard([this](const httplib::Request& req, httplib::Response& res) {
        answer_refresh_grant(
            req, res,
            [](const httplib::Request& r) {
              return r.get_param_value("client_secret") == kClientSecret && r.get_param_value("client_id").size() == 61;
            },
            "The request has an invalid grant parameter");
      }));

  server.Get("/drive/v1/account/endpoint", guard([](const httplib::Request&, httplib::Response& res) {
               send_json(res, {{"customerExists", true}, {"contentUrl", kContentUrl}, {"metadataUrl", kMetadataUrl}});
             }));

  server.Get("/drive/v1/account/quota", guard([this](const httplib::Request&, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               send_json(res, {{"quota", total_}, {"available", available_}, {"lastCalculated", now_iso_frac()}});
             }));

  // The root lookup; the address may carry a doubled "/".
  server.Get(R"(/drive/v1/+nodes)", guard([this](const httplib::Request& req, httplib::Response& res) {
               if (req.get_param_value("filters") != "isRoot:true") {
                 return send_clouddrive_error(res, 400, "INVALID_INPUT", "only filters=isRoot:true is served");
               }
               std::lock_guard lock(mutex_);
               send_json(res, {{"count", 1}, {"data", nlohmann::json::array({node_locked(nodes_.at(root_id_))})}});
             }));

  server.Get(R"(/drive/v1/nodes/([\w-]+)/children)", guard([this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               const std::string id = req.matches[1];
               auto it = nodes_.find(id);
               if (it == nodes_.end() || !it->second.folder || !visible_locked(it->second)) {
                 return send_clouddrive_error(res, 404, "NOT_FOUND", "Node not found");
               }
               std::vector<const Node*> children;
               for (const auto& [cid, node] : nodes_) {
                 if (node.parent == id && !node.trashed) children.push_back(&node);
               }
               std::sort(children.begin(), children.end(),
                         [](const Node* a, const Node* b) { return a->name < b->name; });
               size_t offset = 0;
               if (req.has_param("startToken")) {
                 const std::string token = req.get_param_value("startToken");
                 if (token.rfind("page-", 0) != 0) {
                   return send_clouddrive_error(res, 400, "INVALID_INPUT", "bad startToken");
                 }
                 offset = std::stoul(token.substr(5));
               }
               nlohmann::json data = nlohmann::json::array();
               for (size_t i = offset; i < children.size() && i < offset + page_size_; ++i)
                 data.push_back(node_locked(*children[i]));
               nlohmann::json reply = {{"count", children.size()}, {"data", data}};
               if (offset + page_size_ < children.size())
                 reply["nextToken"] = "page-" + std::to_string(offset + page_size_);
               send_json(res, reply);
             }));

  server.Post("/drive/v1/nodes", guard([this](const httplib::Request& req, httplib::Response& res) {
                const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
                if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
                    body.value("kind", std::string()) != "FOLDER" || !body.contains("parents") ||
                    !body["parents"].is_array() || body["parents"].size() != 1 || !body["parents"][0].is_string()) {
                  return send_clouddrive_error(res, 400, "INVALID_INPUT",
                                               "a folder needs a name, kind FOLDER and one parent");
                }
                std::lock_guard lock(mutex_);
                const std::string parent = body["parents"][0];
                const std::string name = body["name"];
                auto it = nodes_.find(parent);
                if (it == nodes_.end() || !it->second.folder || !visible_locked(it->second)) {
                  return send_clouddrive_error(res, 404, "NOT_FOUND", "Parent not found");
                }
                if (const Node* existing = child_locked(parent, name)) {
                  return send_json(res, {{"code", "NAME_ALREADY_EXISTS"}, {"info", {{"nodeId", existing->id}}}}, 409);
                }
                Node n;
                n.id = new_id_locked();
                n.parent = parent;
                n.name = name;
                n.folder = true;
                n.modified = body.contains("modifiedDate") && body["modifiedDate"].is_string()
                                 ? body["modifiedDate"].get<std::string>()
                                 : now_iso_frac();
                nodes_.emplace(n.id, n);
                send_json(res, node_locked(n), 201);
              }));

  server.Patch(R"(/drive/v1/nodes/([\w-]+))", guard([this](const httplib::Request& req, httplib::Response& res) {
                 const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
                 if (!body.is_object()) {
                   return send_clouddrive_error(res, 400, "INVALID_INPUT", "a JSON object expected");
                 }
                 std::lock_guard lock(mutex_);
                 auto it = nodes_.find(req.matches[1]);
                 if (it == nodes_.end() || it->second.parent.empty() || !visible_locked(it->second)) {
                   return send_clouddrive_error(res, 404, "NOT_FOUND", "Node not found");
                 }
                 Node& node = it->second;
                 std::string parent = node.parent;
                 if (body.contains("parents")) {
                   if (!body["parents"].is_array() || body["parents"].size() != 1 || !body["parents"][0].is_string()) {
                     return send_clouddrive_error(res, 400, "INVALID_INPUT", "one parent expected");
                   }
                   parent = body["parents"][0];
                 }
                 const std::string name =
                     body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : node.name;
                 auto p = nodes_.find(parent);
                 if (p == nodes_.end() || !p->second.folder || !visible_locked(p->second)) {
                   return send_clouddrive_error(res, 404, "NOT_FOUND", "Parent not found");
                 }
                 // A folder cannot go below itself.
                 for (std::string up = parent; !up.empty(); up = nodes_.at(up).parent) {
                   if (up == node.id) {
                     return send_clouddrive_error(res, 400, "INVALID_INPUT", "Cannot move a folder into itself");
                   }
                 }
                 const Node* existing = child_locked(parent, name);
                 if (existing != nullptr && existing != &node) {
                   return send_json(res, {{"code", "NAME_ALREADY_EXISTS"}, {"info", {{"nodeId", existing->id}}}}, 409);
                 }
                 node.parent = parent;
                 node.name = name;
                 node.modified = now_iso_frac();
                 send_json(res, node_locked(node));
               }));

  server.Put(R"(/drive/v1/trash/([\w-]+))", guard([this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               auto it = nodes_.find(req.matches[1]);
               if (it == nodes_.end() || it->second.parent.empty() || !visible_locked(it->second)) {
                 return send_clouddrive_error(res, 404, "NOT_FOUND", "Node not found");
               }
               it->second.trashed = true;
               send_json(res, node_locked(it->second));
             }));

  server.Post("/cdproxy/nodes", guard_reader([this](const httplib::Request& req, httplib::Response& res,
                                                    const std::vector<httplib::MultipartFormData>& form) {
                upload(req, res, form, "");
              }));
  server.Put(R"(/cdproxy/nodes/([\w-]+)/content)",
             guard_reader([this](const httplib::Request& req, httplib::Response& res,
                                 const std::vector<httplib::MultipartFormData>& form) {
               upload(req, res, form, req.matches[1]);
             }));

  server.Get(R"(/cdproxy/nodes/([\w-]+)/content)", guard([this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(mutex_);
               auto it = nodes_.find(req.matches[1]);
               if (it == nodes_.end() || it->second.folder || !visible_locked(it->second)) {
                 return send_clouddrive_error(res, 404, "NOT_FOUND", "Node not found");
               }
               // The library applies a Range header itself (206 with the slice).
               res.set_content(*it->second.content, it->second.content_type.c_str());
             }));
}

}  // namespace fakes
