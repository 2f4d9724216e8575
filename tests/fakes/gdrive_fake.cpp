#include "fakes/gdrive_fake.h"

#include "fakes/multipart.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <regex>

namespace fakes {
namespace {

constexpr char kFolderType[] = "application/vnd.google-apps.folder";

void send_utf8_json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

void send_gdrive_error(httplib::Response& res, int code, const std::string& reason, const std::string& message) {
  send_utf8_json(res, gdrive_error(code, reason, message), code);
}

}  // namespace

nlohmann::json gdrive_error(int code, const std::string& reason, const std::string& message) {
  return {{"error",
           {{"code", code},
            {"message", message},
            {"errors", nlohmann::json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
}

GDriveFake::GDriveFake() : core_({kHost}) {
  Node root;
  root.id = kRootId;
  root.name = "My Drive";
  root.mime = kFolderType;
  root.modified = "2020-01-01T00:00:00.000Z";
  nodes_.emplace(root.id, root);
  add_routes();
}

GDriveFake::~GDriveFake() { core_.stop(); }

std::string GDriveFake::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void GDriveFake::revoke_access_token() {
  std::lock_guard lock(mutex_);
  token_ = "revoked:" + token_;
}

size_t GDriveFake::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::string GDriveFake::now_iso() const {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

std::string GDriveFake::new_id_locked() { return "1fAkEiD" + std::to_string(next_id_++); }

GDriveFake::Node* GDriveFake::find_locked(const std::string& id) {
  auto it = nodes_.find(resolve_locked(id));
  return it == nodes_.end() ? nullptr : &it->second;
}

bool GDriveFake::parent_ok_locked(const std::string& id) const {
  auto it = nodes_.find(resolve_locked(id));
  return it != nodes_.end() && it->second.mime == kFolderType && !it->second.trashed;
}

std::string GDriveFake::add_folder(const std::string& parent, const std::string& name, nlohmann::json extra) {
  std::lock_guard lock(mutex_);
  Node n;
  n.id = new_id_locked();
  n.name = name;
  n.mime = kFolderType;
  n.parents = {parent.empty() ? std::string(kRootId) : parent};
  n.modified = "2021-01-01T00:00:00.000Z";
  n.extra = std::move(extra);
  if (auto p = nodes_.find(n.parents[0]); p != nodes_.end()) n.drive_id = p->second.drive_id;
  for (const auto& [id, drive] : drives_) {
    if (id == n.parents[0]) n.drive_id = id;
  }
  order_.push_back(n.id);
  nodes_.emplace(n.id, n);
  return n.id;
}

std::string GDriveFake::add_file(const std::string& parent, const std::string& name, const std::string& content,
                                 const std::string& modified, nlohmann::json extra) {
  std::lock_guard lock(mutex_);
  Node n;
  n.id = new_id_locked();
  n.name = name;
  n.mime = "application/octet-stream";
  n.parents = {parent.empty() ? std::string(kRootId) : parent};
  n.content = std::make_shared<const std::string>(content);
  n.modified = modified;
  if (extra.is_object() && extra.contains("sharedWithMe")) {
    n.shared_with_me = true;
    extra.erase("sharedWithMe");
    n.parents.clear();
  }
  n.extra = std::move(extra);
  if (auto p = nodes_.find(parent); p != nodes_.end()) n.drive_id = p->second.drive_id;
  for (const auto& [id, drive] : drives_) {
    if (id == parent) n.drive_id = id;
  }
  n.revisions.push_back({"r" + std::to_string(next_id_++), modified, name, n.content, true});
  order_.push_back(n.id);
  nodes_.emplace(n.id, n);
  return n.id;
}

std::string GDriveFake::add_document(const std::string& parent, const std::string& name, const std::string& mime) {
  std::lock_guard lock(mutex_);
  Node n;
  n.id = new_id_locked();
  n.name = name;
  n.mime = mime;
  n.parents = {parent.empty() ? std::string(kRootId) : parent};
  n.modified = "2021-01-01T00:00:00.000Z";
  n.extra = {{"webViewLink", "https://docs.google.com/document/d/" + n.id + "/edit"}};
  order_.push_back(n.id);
  nodes_.emplace(n.id, n);
  return n.id;
}

std::string GDriveFake::add_shared_drive(const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string id = "0AsHaReD" + std::to_string(next_id_++);
  drives_.emplace_back(id, name);
  Node n;
  n.id = id;
  n.name = name;
  n.mime = kFolderType;
  n.drive_id = id;
  n.modified = "2021-01-01T00:00:00.000Z";
  nodes_.emplace(id, n);
  return id;
}

void GDriveFake::add_revision(const std::string& id, const std::string& revision_id, const std::string& modified,
                              const std::string& original_name, const std::string& content, bool with_size) {
  std::lock_guard lock(mutex_);
  Node* n = find_locked(id);
  if (n == nullptr) return;
  n->revisions.insert(n->revisions.begin(), {revision_id, modified, original_name,
                                             std::make_shared<const std::string>(content), with_size});
}

nlohmann::json GDriveFake::resource_locked(const Node& n) const {
  nlohmann::json r = {{"kind", "drive#file"}, {"id", n.id},          {"name", n.name},
                      {"mimeType", n.mime},   {"trashed", n.trashed}, {"modifiedTime", n.modified},
                      {"parents", n.parents}};
  if (n.parents.empty()) r.erase("parents");
  if (n.content) r["size"] = std::to_string(n.content->size());
  if (!n.drive_id.empty()) r["teamDriveId"] = n.drive_id;
  if (n.extra.is_object()) {
    for (const auto& [key, value] : n.extra.items()) r[key] = value;
  }
  return r;
}

nlohmann::json GDriveFake::resource(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(resolve_locked(id));
  return it == nodes_.end() ? nlohmann::json() : resource_locked(it->second);
}

std::optional<std::string> GDriveFake::content(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(resolve_locked(id));
  if (it == nodes_.end() || !it->second.content) return std::nullopt;
  return *it->second.content;
}

std::string GDriveFake::find(const std::string& parent, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const std::string p = parent.empty() ? std::string(kRootId) : parent;
  std::string found;
  for (const std::string& id : order_) {
    const Node& n = nodes_.at(id);
    if (!n.trashed && n.name == name && std::find(n.parents.begin(), n.parents.end(), p) != n.parents.end()) {
      found = id;
    }
  }
  return found;
}

std::string GDriveFake::find_path(const std::string& path) const {
  std::string id;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    if (!piece.empty()) {
      id = find(id, piece);
      if (id.empty()) return "";
    }
    start = end + 1;
  }
  return id;
}

std::vector<std::string> GDriveFake::tree() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& parent,
                                                                          const std::string& prefix) {
    for (const std::string& id : order_) {
      const Node& n = nodes_.at(id);
      if (n.trashed || std::find(n.parents.begin(), n.parents.end(), parent) == n.parents.end()) continue;
      const std::string path = prefix + "/" + n.name;
      out.push_back(n.mime == kFolderType ? path + "/" : path);
      if (n.mime == kFolderType) walk(id, path);
    }
  };
  walk(kRootId, "");
  std::sort(out.begin(), out.end());
  return out;
}

void GDriveFake::set_page_size(size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}

void GDriveFake::set_quota(int64_t limit, int64_t usage) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  usage_ = usage;
}

void GDriveFake::script(Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

bool GDriveFake::authorized(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (!req.path.starts_with(it->path)) continue;
    res.status = it->status;
    res.set_content(it->body, it->content_type);
    if (--it->times <= 0) scripted_.erase(it);
    return false;
  }
  if (req.get_header_value("Authorization") == "Bearer " + token_) return true;
  nlohmann::json body = gdrive_error(401, "authError", "Request had invalid authentication credentials.");
  body["error"]["status"] = "UNAUTHENTICATED";
  send_utf8_json(res, body, 401);
  return false;
}

void GDriveFake::list(const httplib::Request& req, httplib::Response& res) {
  const std::string q = param(req, "q");
  static const std::regex in_parents(R"(^\s*'([^']+)' in parents and trashed\s*=\s*false\s*$)");
  static const std::regex shared(
      R"(^\s*sharedWithMe\s*=\s*true and trashed\s*=\s*false and not '([^']+)' in parents\s*$)");
  static const std::regex all(R"(^\s*trashed\s*=\s*false\s*$)");
  std::smatch m;
  std::function<bool(const Node&)> match;
  std::lock_guard lock(mutex_);
  if (std::regex_match(q, m, in_parents)) {
    const std::string parent = resolve_locked(m[1].str());
    if (nodes_.find(parent) == nodes_.end()) {
      send_gdrive_error(res, 404, "notFound", "File not found: " + parent + ".");
      return;
    }
    match = [parent](const Node& n) {
      return !n.trashed && std::find(n.parents.begin(), n.parents.end(), parent) != n.parents.end();
    };
  } else if (std::regex_match(q, m, shared)) {
    const std::string not_parent = resolve_locked(m[1].str());
    match = [not_parent](const Node& n) {
      return !n.trashed && n.shared_with_me &&
             std::find(n.parents.begin(), n.parents.end(), not_parent) == n.parents.end();
    };
  } else if (q.empty() || std::regex_match(q, m, all)) {
    match = [](const Node& n) { return !n.trashed && n.drive_id.empty(); };
  } else {
    send_gdrive_error(res, 400, "invalid", "Invalid Value");
    return;
  }
  const std::string drive = param(req, "teamDriveId").empty() ? param(req, "driveId") : param(req, "teamDriveId");
  if (!drive.empty() && param(req, "corpora") != "teamDrive" && param(req, "corpora") != "drive") {
    send_gdrive_error(res, 400, "invalid", "The corpora parameter is required with teamDriveId.");
    return;
  }
  std::vector<const Node*> hits;
  for (const std::string& id : order_) {
    const Node& n = nodes_.at(id);
    if (!match(n)) continue;
    if (!drive.empty() && n.drive_id != drive) continue;
    if (drive.empty() && !n.drive_id.empty() && param(req, "supportsTeamDrives") != "true" &&
        param(req, "supportsAllDrives") != "true") {
      continue;
    }
    hits.push_back(&n);
  }
  size_t size = page_size_;
  if (!param(req, "pageSize").empty()) size = std::min<size_t>(size, std::stoul(param(req, "pageSize")));
  size = std::max<size_t>(size, 1);
  size_t offset = 0;
  if (!param(req, "pageToken").empty()) {
    const std::string t = param(req, "pageToken");
    if (!t.starts_with("page:")) {
      send_gdrive_error(res, 400, "invalid", "Invalid Value");
      return;
    }
    offset = std::stoul(t.substr(5));
  }
  nlohmann::json files = nlohmann::json::array();
  for (size_t i = offset; i < hits.size() && i < offset + size; ++i) files.push_back(resource_locked(*hits[i]));
  nlohmann::json body = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
  if (offset + size < hits.size()) body["nextPageToken"] = "page:" + std::to_string(offset + size);
  send_utf8_json(res, body);
}

bool GDriveFake::page_locked(const httplib::Request& req, httplib::Response& res, const nlohmann::json& items,
                             size_t fallback, size_t most, const char* member, nlohmann::json& body) const {
  size_t size = fallback;
  if (!param(req, "pageSize").empty()) size = std::stoul(param(req, "pageSize"));
  if (size < 1 || size > most) {
    send_gdrive_error(res, 400, "invalid", "Invalid value for pageSize");
    return false;
  }
  size = std::min(size, page_size_);
  size_t offset = 0;
  if (!param(req, "pageToken").empty()) {
    const std::string t = param(req, "pageToken");
    if (!t.starts_with("page:")) {
      send_gdrive_error(res, 400, "invalid", "Invalid Value");
      return false;
    }
    offset = std::stoul(t.substr(5));
  }
  nlohmann::json page = nlohmann::json::array();
  for (size_t i = offset; i < items.size() && i < offset + size; ++i) page.push_back(items[i]);
  body[member] = page;
  if (offset + size < items.size()) body["nextPageToken"] = "page:" + std::to_string(offset + size);
  return true;
}

void GDriveFake::create(const httplib::Request& req, httplib::Response& res, bool upload) {
  nlohmann::json meta;
  std::string data;
  bool has_data = false;
  if (upload) {
    if (param(req, "uploadType") == "media") {
      meta = nlohmann::json::object();
      data = req.body;
      has_data = true;
    } else {
      const std::string boundary = multipart_boundary(req.get_header_value("Content-Type"));
      std::string meta_text;
      if (param(req, "uploadType") != "multipart" || boundary.empty() ||
          !split_multipart_related(req.body, boundary, meta_text, data)) {
        send_gdrive_error(res, 400, "badContent", "Malformed multipart body.");
        return;
      }
      meta = nlohmann::json::parse(meta_text, nullptr, false);
      has_data = true;
    }
  } else {
    meta = req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body, nullptr, false);
  }
  if (!meta.is_object()) {
    send_gdrive_error(res, 400, "parseError", "Parse Error");
    return;
  }
  std::lock_guard lock(mutex_);
  Node n;
  n.id = new_id_locked();
  n.name = meta.contains("name") ? meta["name"].get<std::string>() : std::string("Untitled");
  n.mime = meta.contains("mimeType") ? meta["mimeType"].get<std::string>()
                                     : (has_data ? "application/octet-stream" : "application/octet-stream");
  std::string parent = kRootId;
  if (meta.contains("parents") && meta["parents"].is_array() && !meta["parents"].empty()) {
    parent = resolve_locked(meta["parents"][0].get<std::string>());
  }
  if (!parent_ok_locked(parent)) {
    send_gdrive_error(res, 404, "notFound", "File not found: " + parent + ".");
    return;
  }
  n.parents = {parent};
  n.drive_id = nodes_.at(parent).drive_id;
  n.modified = meta.contains("modifiedTime") ? meta["modifiedTime"].get<std::string>() : now_iso();
  if (n.mime != kFolderType) {
    n.content = std::make_shared<const std::string>(data);
    n.revisions.push_back({"r" + std::to_string(next_id_++), n.modified, n.name, n.content, true});
  }
  order_.push_back(n.id);
  nodes_.emplace(n.id, n);
  send_utf8_json(res, resource_locked(nodes_.at(n.id)));
}

void GDriveFake::update(const httplib::Request& req, httplib::Response& res, const std::string& id, bool upload) {
  nlohmann::json meta = nlohmann::json::object();
  std::string data;
  bool has_data = false;
  if (upload) {
    const std::string boundary = multipart_boundary(req.get_header_value("Content-Type"));
    std::string meta_text;
    if (param(req, "uploadType") == "media") {
      data = req.body;
    } else if (param(req, "uploadType") != "multipart" || boundary.empty() ||
               !split_multipart_related(req.body, boundary, meta_text, data)) {
      send_gdrive_error(res, 400, "badContent", "Malformed multipart body.");
      return;
    } else {
      meta = nlohmann::json::parse(meta_text, nullptr, false);
    }
    has_data = true;
  } else if (!req.body.empty()) {
    meta = nlohmann::json::parse(req.body, nullptr, false);
  }
  if (!meta.is_object()) {
    send_gdrive_error(res, 400, "parseError", "Parse Error");
    return;
  }
  std::lock_guard lock(mutex_);
  Node* n = find_locked(id);
  if (n == nullptr) {
    send_gdrive_error(res, 404, "notFound", "File not found: " + id + ".");
    return;
  }
  if (meta.contains("parents")) {
    send_gdrive_error(res, 403, "parentsNotWritable", "The parents field is not directly writable in update requests.");
    return;
  }
  const std::string add = param(req, "addParents");
  const std::string remove = param(req, "removeParents");
  if (!add.empty() && !parent_ok_locked(add)) {
    send_gdrive_error(res, 404, "notFound", "File not found: " + add + ".");
    return;
  }
  if (!remove.empty()) std::erase(n->parents, resolve_locked(remove));
  if (!add.empty()) n->parents.push_back(resolve_locked(add));
  if (meta.contains("name")) n->name = meta["name"].get<std::string>();
  if (meta.contains("mimeType")) n->mime = meta["mimeType"].get<std::string>();
  if (meta.contains("trashed")) n->trashed = meta["trashed"].get<bool>();
  if (meta.contains("modifiedTime")) {
    n->modified = meta["modifiedTime"].get<std::string>();
  } else if (has_data || meta.contains("name")) {
    n->modified = now_iso();
  }
  if (has_data) {
    n->content = std::make_shared<const std::string>(data);
    n->revisions.push_back({"r" + std::to_string(next_id_++), n->modified, n->name, n->content, true});
  }
  send_utf8_json(res, resource_locked(*n));
}

void GDriveFake::get(const httplib::Request& req, httplib::Response& res, const std::string& id) {
  std::lock_guard lock(mutex_);
  Node* n = find_locked(id);
  if (n == nullptr) {
    send_gdrive_error(res, 404, "notFound", "File not found: " + id + ".");
    return;
  }
  if (param(req, "alt") != "media") {
    send_utf8_json(res, resource_locked(*n));
    return;
  }
  if (!n->content) {
    send_gdrive_error(res, 403, "fileNotDownloadable", "Only files with binary content can be downloaded.");
    return;
  }
  // The library answers a Range itself (206 with the slice).
  res.set_content(*n->content, "application/octet-stream");
}

void GDriveFake::add_routes() {
  httplib::Server& s = core_.server();
  using Req = httplib::Request;
  using Res = httplib::Response;

  s.Post("/oauth2/v4/token", [this](const Req& req, Res& res) {
    std::lock_guard lock(mutex_);
    if (param(req, "grant_type") != "refresh_token" || param(req, "refresh_token") != kRefreshToken ||
        param(req, "client_id").empty()) {
      send_utf8_json(res, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}}, 400);
      return;
    }
    ++refreshes_;
    token_ = "gdrive-token-" + std::to_string(refreshes_ + 1);
    send_utf8_json(res, {{"access_token", token_}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  });
  auto guarded = [this](std::function<void(const Req&, Res&)> body) {
    return [this, body](const Req& req, Res& res) {
      if (authorized(req, res)) body(req, res);
    };
  };
  s.Get("/drive/v3/files", guarded([this](const Req& req, Res& res) { list(req, res); }));
  s.Post("/drive/v3/files", guarded([this](const Req& req, Res& res) { create(req, res, false); }));
  s.Post("/upload/drive/v3/files", guarded([this](const Req& req, Res& res) { create(req, res, true); }));
  s.Patch(R"(/upload/drive/v3/files/([^/]+))",
          guarded([this](const Req& req, Res& res) { update(req, res, req.matches[1].str(), true); }));
  s.Patch(R"(/drive/v3/files/([^/]+))",
          guarded([this](const Req& req, Res& res) { update(req, res, req.matches[1].str(), false); }));
  s.Get(R"(/drive/v3/files/([^/]+))",
        guarded([this](const Req& req, Res& res) { get(req, res, req.matches[1].str()); }));
  s.Delete(R"(/drive/v3/files/([^/]+))", guarded([this](const Req& req, Res& res) {
             std::lock_guard lock(mutex_);
             const std::string id = resolve_locked(req.matches[1].str());
             if (nodes_.find(id) == nodes_.end() || id == kRootId) {
               send_gdrive_error(res, 404, "notFound", "File not found: " + id + ".");
               return;
             }
             // The item and everything below it.
             std::vector<std::string> doomed = {id};
             for (size_t i = 0; i < doomed.size(); ++i) {
               for (const auto& [other, node] : nodes_) {
                 if (std::find(node.parents.begin(), node.parents.end(), doomed[i]) != node.parents.end()) {
                   doomed.push_back(other);
                 }
               }
             }
             for (const std::string& d : doomed) {
               nodes_.erase(d);
               std::erase(order_, d);
             }
             res.status = 204;
           }));
  s.Get(R"(/drive/v3/files/([^/]+)/revisions)", guarded([this](const Req& req, Res& res) {
          std::lock_guard lock(mutex_);
          Node* n = find_locked(req.matches[1].str());
          if (n == nullptr) {
            send_gdrive_error(res, 404, "notFound", "File not found: " + req.matches[1].str() + ".");
            return;
          }
          nlohmann::json revisions = nlohmann::json::array();
          for (const Revision& r : n->revisions) {
            nlohmann::json j = {{"kind", "drive#revision"},
                                {"id", r.id},
                                {"modifiedTime", r.modified},
                                {"originalFilename", r.original_name}};
            if (r.with_size && r.content) j["size"] = std::to_string(r.content->size());
            revisions.push_back(j);
          }
          // The service pages revisions by 200 unless asked for fewer (at most 1000).
          nlohmann::json body = {{"kind", "drive#revisionList"}};
          if (page_locked(req, res, revisions, 200, 1000, "revisions", body)) send_utf8_json(res, body);
        }));
  s.Get(R"(/drive/v3/files/([^/]+)/revisions/([^/]+))", guarded([this](const Req& req, Res& res) {
          std::lock_guard lock(mutex_);
          Node* n = find_locked(req.matches[1].str());
          const Revision* found = nullptr;
          if (n != nullptr) {
            for (const Revision& r : n->revisions) {
              if (r.id == req.matches[2].str()) found = &r;
            }
          }
          if (found == nullptr) {
            send_gdrive_error(res, 404, "notFound", "Revision not found: " + req.matches[2].str() + ".");
            return;
          }
          if (param(req, "alt") != "media") {
            send_utf8_json(res, {{"kind", "drive#revision"}, {"id", found->id}, {"modifiedTime", found->modified}});
            return;
          }
          res.set_content(*found->content, "application/octet-stream");
        }));
  auto drives = [this](const char* member) {
    return [this, member](const Req& req, Res& res) {
      std::lock_guard lock(mutex_);
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, name] : drives_) list.push_back({{"id", id}, {"name", name}});
      // Pages of 10 unless asked otherwise, at most 100.
      nlohmann::json body = nlohmann::json::object();
      if (page_locked(req, res, list, 10, 100, member, body)) send_utf8_json(res, body);
    };
  };
  s.Get("/drive/v3/teamdrives", guarded(drives("teamDrives")));
  s.Get("/drive/v3/drives", guarded(drives("drives")));
  s.Get("/drive/v3/about", guarded([this](const Req&, Res& res) {
          std::lock_guard lock(mutex_);
          int64_t usage = usage_;
          if (usage < 0) {
            usage = 0;
            for (const auto& [id, n] : nodes_) usage += n.content && !n.drive_id.size() ? n.content->size() : 0;
          }
          nlohmann::json quota = {{"usage", std::to_string(usage)}};
          if (limit_ >= 0) quota["limit"] = std::to_string(limit_);
          send_utf8_json(res, {{"kind", "drive#about"}, {"storageQuota", quota}, {"user", {{"displayName", "Test"}}}});
        }));
  s.Get("/drive/v2/changes/startPageToken",
        guarded([](const Req&, Res& res) { send_utf8_json(res, {{"startPageToken", "100"}}); }));
  s.Get("/drive/v3/changes", guarded([](const Req&, Res& res) {
          send_utf8_json(res, {{"changes", nlohmann::json::array()}, {"newStartPageToken", "101"}});
        }));
}

}  // namespace fakes
