#include "fakes/bramblecove_fake.h"

#include <algorithm>
#include <ctime>

#include "support/paths.h"

namespace fakes {
namespace {

void send_bramblecove_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, {{"error", {{"code", status}, {"message", message}}}}, status);
}

// "/a//b/" -> "/a/b"; "" -> "/".
std::string normal(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    if (out.empty() && c != '/') out += '/';
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

using testing_support::name_of;
using testing_support::parent_of;

bool below(const std::string& path, const std::string& folder) {
  return folder == "/" ? path != "/" : path.rfind(folder + "/", 0) == 0;
}

}  // namespace

BramblecoveFake::BramblecoveFake() : OAuthTokens("bramblecove"), core_({kHost}) {
  Node root;
  root.folder = true;
  root.id = 0;
  root.mtime = static_cast<int64_t>(std::time(nullptr));
  nodes_.emplace("/", root);
  add_routes();
}

BramblecoveFake::~BramblecoveFake() { core_.stop(); }

void BramblecoveFake::set_string_ids(bool on) {
  std::lock_guard lock(mutex_);
  string_ids_ = on;
}
void BramblecoveFake::script(Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void BramblecoveFake::put_locked(const std::string& path, Node node, const std::string& operation) {
  auto it = nodes_.find(path);
  node.id = it != nodes_.end() ? it->second.id : next_id_++;
  nodes_[path] = std::move(node);
  record_locked(operation, path);
}

void BramblecoveFake::record_locked(const std::string& operation, const std::string& path) {
  changes_.push_back({changes_.size() + 1, operation, entry_locked(path)});
}

void BramblecoveFake::put_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string at;
  for (const std::string& part : [&] {
         std::vector<std::string> parts;
         const std::string p = normal(path);
         for (size_t i = 1; i < p.size();) {
           const size_t slash = std::min(p.find('/', i), p.size());
           parts.push_back(p.substr(i, slash - i));
           i = slash + 1;
         }
         return parts;
       }()) {
    at += "/" + part;
    if (nodes_.contains(at)) continue;
    Node n;
    n.folder = true;
    n.mtime = static_cast<int64_t>(std::time(nullptr));
    put_locked(at, n, "create");
  }
}

void BramblecoveFake::put_file(const std::string& path, const std::string& content, int64_t mtime) {
  const std::string p = normal(path);
  put_folder(parent_of(p));
  std::lock_guard lock(mutex_);
  Node n;
  n.content = std::make_shared<const std::string>(content);
  n.mtime = mtime != 0 ? mtime : static_cast<int64_t>(std::time(nullptr));
  put_locked(p, n, "create");
}

std::optional<std::string> BramblecoveFake::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normal(path));
  if (it == nodes_.end() || it->second.folder) return std::nullopt;
  return *it->second.content;
}

bool BramblecoveFake::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normal(path));
  return it != nodes_.end() && it->second.folder;
}

int64_t BramblecoveFake::mtime_of(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(normal(path));
  return it == nodes_.end() ? -1 : it->second.mtime;
}

std::vector<std::string> BramblecoveFake::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_) {
    if (path != "/") out.push_back(path);
  }
  return out;
}

std::vector<BramblecoveFake::Upload> BramblecoveFake::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

nlohmann::json BramblecoveFake::id_locked(uint64_t id) const {
  return string_ids_ ? nlohmann::json("s" + std::to_string(id)) : nlohmann::json(id);
}

nlohmann::json BramblecoveFake::entry_locked(const std::string& path) const {
  const Node& n = nodes_.at(path);
  nlohmann::json e = {{"name", path == "/" ? "" : name_of(path)},
                      {"folder", n.folder},
                      {"id", id_locked(n.id)},
                      {"parent_id", id_locked(path == "/" ? 0 : nodes_.at(parent_of(path)).id)},
                      {"path", path},
                      {"mtime", n.mtime}};
  if (!n.folder) {
    e["size"] = n.content->size();
    e["etag"] = std::to_string(n.id) + "-" + std::to_string(n.content->size()) + "-" + std::to_string(n.mtime);
  }
  return e;
}

bool BramblecoveFake::parent_is_folder_locked(const std::string& path) const {
  auto it = nodes_.find(parent_of(path));
  return it != nodes_.end() && it->second.folder;
}

bool BramblecoveFake::intercept(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (answer_scripted(scripted_, req, res)) return true;
  if (req.path == "/oauth/token") return false;
  if (!accepts_locked(req)) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    send_bramblecove_error(res, 401, "invalid token");
    return true;
  }
  return false;
}

void BramblecoveFake::list(const httplib::Request&, httplib::Response& res, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return send_bramblecove_error(res, 404, "no such folder");
  if (!it->second.folder) return send_bramblecove_error(res, 400, "not a folder");
  nlohmann::json contents = nlohmann::json::array();
  for (const auto& [p, node] : nodes_) {
    if (p != "/" && parent_of(p) == path) contents.push_back(entry_locked(p));
  }
  send_json(res, {{"contents", contents}});
}

void BramblecoveFake::read(const httplib::Request&, httplib::Response& res, const std::string& path) {
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end() || it->second.folder) return send_bramblecove_error(res, 404, "no such file");
    content = it->second.content;
  }
  // The library applies a Range header itself (206 with the slice).
  res.set_content(*content, "application/octet-stream");
}

void BramblecoveFake::upload(const httplib::Request& req, httplib::Response& res, const std::string& path,
                             std::vector<httplib::MultipartFormData>& parts) {
  // The form as the service takes it: the file part first, then the attributes, nothing else.
  if (parts.size() != 2 || parts[0].name != "file" || parts[1].name != "attributes" || !parts[1].filename.empty()) {
    return send_bramblecove_error(res, 400, "a file part and then an attributes part expected");
  }
  Upload u;
  u.path = path;
  u.filename = parts[0].filename;
  u.content_type = parts[0].content_type;
  u.attributes = nlohmann::json::parse(parts[1].content, nullptr, false);
  u.chunked = req.get_header_value("Transfer-Encoding") == "chunked";
  if (u.attributes.is_discarded() || !u.attributes.is_object()) {
    return send_bramblecove_error(res, 400, "attributes not JSON");
  }
  if (u.filename != name_of(path)) return send_bramblecove_error(res, 400, "the file name differs from the path");
  int64_t mtime = 0;
  try {
    mtime = std::stoll(u.attributes.at("modified_at").get<std::string>());
  } catch (const std::exception&) {
    return send_bramblecove_error(res, 400, "modified_at must be decimal text");
  }
  std::lock_guard lock(mutex_);
  if (path == "/") return send_bramblecove_error(res, 400, "no file name");
  if (!parent_is_folder_locked(path)) return send_bramblecove_error(res, 404, "no such folder");
  auto it = nodes_.find(path);
  if (it != nodes_.end() && it->second.folder) return send_bramblecove_error(res, 409, "a folder has that name");
  uploads_.push_back(u);
  Node n;
  n.content = std::make_shared<const std::string>(std::move(parts[0].content));
  n.mtime = mtime;
  put_locked(path, n, it == nodes_.end() ? "create" : "update");
  send_json(res, entry_locked(path));
}

void BramblecoveFake::add_routes() {
  httplib::Server& server = core_.server();

  server.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    answer_refresh_grant(req, res, [](const httplib::Request& r) {
      return r.get_param_value("client_id") == kClientId && r.get_param_value("client_secret") == kClientSecret;
    });
  });

  // Listings ("verb=ls") and reads ("alt=media", below "/bramblecove") share the path space.
  server.Get(R"(/api/v2/files(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    const std::string path = normal(req.matches[1]);
    if (req.get_param_value("verb") == "ls") return list(req, res, path);
    if (req.get_param_value("alt") == "media" && (path == "/bramblecove" || below(path, "/bramblecove"))) {
      return read(req, res, normal(path.substr(12)));
    }
    send_bramblecove_error(res, 400, "verb=ls or alt=media expected");
  });

  server.Post(R"(/api/v2/files/bramblecove(/.*)?)",
              [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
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
                  return send_bramblecove_error(res, 400, "malformed multipart/form-data");
                }
                upload(req, res, normal(req.matches[1]), parts);
              });

  server.Post("/api/v2/mkdir_batch", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    const nlohmann::json batch = nlohmann::json::parse(req.body, nullptr, false);
    if (!batch.is_array() || batch.empty()) return send_bramblecove_error(res, 400, "a list of folders expected");
    std::lock_guard lock(mutex_);
    nlohmann::json made = nlohmann::json::array();
    for (const nlohmann::json& f : batch) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("parent_id") ||
          !f["parent_id"].is_string() || !f.contains("modified_at") || !f["modified_at"].is_string()) {
        return send_bramblecove_error(res, 400, "name, parent_id and modified_at expected as text");
      }
      const std::string name = f["name"];
      if (name.empty() || name.find('/') != std::string::npos) return send_bramblecove_error(res, 400, "bad name");
      const std::string path = normal(f["parent_id"].get<std::string>() + "/" + name);
      if (!parent_is_folder_locked(path)) return send_bramblecove_error(res, 404, "no such parent folder");
      if (nodes_.contains(path)) return send_bramblecove_error(res, 409, "the name is taken");
      Node n;
      n.folder = true;
      try {
        n.mtime = std::stoll(f["modified_at"].get<std::string>());
      } catch (const std::exception&) {
        return send_bramblecove_error(res, 400, "modified_at must be decimal text");
      }
      put_locked(path, n, "create");
      made.push_back(entry_locked(path));
    }
    send_json(res, {{"contents", made}});
  });

  server.Put(R"(/api/v2/files(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    if (req.get_param_value("op") != "move" || !req.has_param("srcpath")) {
      return send_bramblecove_error(res, 400, "op=move and srcpath expected");
    }
    const std::string to = normal(req.matches[1]);
    const std::string from = normal(req.get_param_value("srcpath"));
    std::lock_guard lock(mutex_);
    if (from == "/" || to == "/") return send_bramblecove_error(res, 400, "the root does not move");
    if (!nodes_.contains(from)) return send_bramblecove_error(res, 404, "no such item");
    if (!parent_is_folder_locked(to)) return send_bramblecove_error(res, 404, "no such folder");
    if (to == from) return send_json(res, entry_locked(to));
    if (below(to, from)) return send_bramblecove_error(res, 400, "a folder cannot go below itself");
    if (nodes_.contains(to)) return send_bramblecove_error(res, 409, "the name is taken");
    std::vector<std::pair<std::string, Node>> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == from || below(it->first, from)) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, node] : moved) nodes_.emplace(path, std::move(node));
    record_locked("move", to);
    send_json(res, entry_locked(to));
  });

  server.Delete(R"(/api/v2/files/bramblecove(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    const std::string path = normal(req.matches[1]);
    std::lock_guard lock(mutex_);
    if (path == "/") return send_bramblecove_error(res, 403, "the root cannot be removed");
    if (!nodes_.contains(path)) return send_bramblecove_error(res, 404, "no such item");
    record_locked("delete", path);
    std::erase_if(nodes_, [&](const auto& node) { return node.first == path || below(node.first, path); });
    send_json(res, nlohmann::json::object());
  });

  server.Get("/api/v2/activity", [this](const httplib::Request& req, httplib::Response& res) {
    if (intercept(req, res)) return;
    uint64_t after = 0;
    try {
      after = std::stoull(req.get_param_value("activityCursor"));
    } catch (const std::exception&) {
      return send_bramblecove_error(res, 400, "activityCursor expected");
    }
    std::lock_guard lock(mutex_);
    nlohmann::json contents = nlohmann::json::array();
    for (const Change& c : changes_) {
      if (c.sequence > after) contents.push_back({{"Operation", c.operation}, {"File", c.file}});
    }
    send_json(res, {{"activityCursor", std::to_string(changes_.size())}, {"contents", contents}});
  });
}

}  // namespace fakes
