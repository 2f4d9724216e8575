#include "fakes/onedrive_fake.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "core/sha.h"
#include "support/paths.h"

namespace fakes {
namespace {

void send_onedrive_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  send_json(res, {{"error", {{"code", code}, {"message", message}}}}, status);
}

using testing_support::split_path;

}  // namespace

OneDriveFake::OneDriveFake() : core_({kPersonalHost, kLiveLogin, kOrgLogin, kSharePointHost}) {
  Item& root = items_["root-" + std::string(kPersonalDrive)];
  root.id = "root-" + std::string(kPersonalDrive);
  root.drive = kPersonalDrive;
  root.folder = true;
  root.name = "root";
  root.modified = now_iso();
  touch_locked(root);
  roots_[kPersonalDrive] = root.id;
  drive_names_[kPersonalDrive] = "OneDrive";
  add_routes();
}

OneDriveFake::~OneDriveFake() { core_.stop(); }

std::string OneDriveFake::connect_to() const {
  return core_.connect_to(kPersonalHost) + "," + core_.connect_to(kLiveLogin) + "," + core_.connect_to(kOrgLogin) +
         "," + core_.connect_to(kSharePointHost);
}

void OneDriveFake::set_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
}

std::string OneDriveFake::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

int OneDriveFake::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::string OneDriveFake::now_iso() const {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string OneDriveFake::add_library(const std::string& site, const std::string& name) {
  std::lock_guard lock(mutex_);
  const std::string drive = "b!lib" + std::to_string(next_id_++);
  Item& root = items_["root-" + drive];
  root.id = "root-" + drive;
  root.drive = drive;
  root.folder = true;
  root.name = "root";
  root.modified = now_iso();
  touch_locked(root);
  roots_[drive] = root.id;
  drive_names_[drive] = name;
  drive_sites_[drive] = site;
  return drive;
}

void OneDriveFake::share(const std::string& name, const std::string& content) {
  const std::string drive = "shared-drive";
  {
    std::lock_guard lock(mutex_);
    if (!roots_.contains(drive)) {
      Item& root = items_["root-" + drive];
      root.id = "root-" + drive;
      root.drive = drive;
      root.folder = true;
      root.modified = now_iso();
      roots_[drive] = root.id;
    }
  }
  const std::string id = put_file(name, content, drive);
  std::lock_guard lock(mutex_);
  shared_.push_back(id);
}

OneDriveFake::Item& OneDriveFake::make_locked(const std::string& drive, const std::string& parent,
                                              const std::string& name, bool folder) {
  const std::string id = "I" + std::to_string(next_id_++);
  Item& item = items_[id];
  item.id = id;
  item.drive = drive;
  item.parent = parent;
  item.name = name;
  item.folder = folder;
  item.modified = now_iso();
  if (!folder) item.content = std::make_shared<const std::string>();
  touch_locked(item);
  return item;
}

OneDriveFake::Item* OneDriveFake::find_locked(const std::string& drive, const std::string& id) {
  if (id == "root") {
    auto r = roots_.find(drive);
    return r == roots_.end() ? nullptr : &items_[r->second];
  }
  auto it = items_.find(id);
  if (it == items_.end() || (!drive.empty() && it->second.drive != drive)) return nullptr;
  return &it->second;
}

OneDriveFake::Item* OneDriveFake::child_locked(const std::string& parent_id, const std::string& name) {
  for (auto& [id, item] : items_) {
    if (item.parent == parent_id && strcasecmp(item.name.c_str(), name.c_str()) == 0) return &item;
  }
  return nullptr;
}

OneDriveFake::Item* OneDriveFake::by_path_locked(const std::string& drive, const std::string& path) {
  Item* at = find_locked(drive, "root");
  for (const std::string& piece : split_path(path)) {
    if (at == nullptr) return nullptr;
    at = child_locked(at->id, piece);
  }
  return at;
}

std::string OneDriveFake::path_locked(const Item& item) const {
  std::string path;
  for (const Item* at = &item; at != nullptr && !at->parent.empty();) {
    path = "/" + at->name + path;
    auto it = items_.find(at->parent);
    at = it == items_.end() ? nullptr : &it->second;
  }
  return path.empty() ? std::string() : path.substr(1);
}

std::string OneDriveFake::put_file(const std::string& path, const std::string& content, const std::string& drive) {
  std::lock_guard lock(mutex_);
  const std::vector<std::string> parts = split_path(path);
  Item* at = find_locked(drive, "root");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Item* next = child_locked(at->id, parts[i]);
    at = next != nullptr ? next : &make_locked(drive, at->id, parts[i], true);
  }
  Item* file = child_locked(at->id, parts.back());
  if (file == nullptr) file = &make_locked(drive, at->id, parts.back(), false);
  file->content = std::make_shared<const std::string>(content);
  file->modified = now_iso();
  touch_locked(*file);
  return file->id;
}

std::string OneDriveFake::put_folder(const std::string& path, const std::string& drive) {
  std::lock_guard lock(mutex_);
  Item* at = find_locked(drive, "root");
  for (const std::string& piece : split_path(path)) {
    Item* next = child_locked(at->id, piece);
    at = next != nullptr ? next : &make_locked(drive, at->id, piece, true);
  }
  return at->id;
}

std::optional<std::string> OneDriveFake::file(const std::string& path, const std::string& drive) const {
  std::lock_guard lock(mutex_);
  Item* item = const_cast<OneDriveFake*>(this)->by_path_locked(drive, path);
  if (item == nullptr || item->folder) return std::nullopt;
  return *item->content;
}

bool OneDriveFake::is_folder(const std::string& path, const std::string& drive) const {
  std::lock_guard lock(mutex_);
  Item* item = const_cast<OneDriveFake*>(this)->by_path_locked(drive, path);
  return item != nullptr && item->folder;
}

std::string OneDriveFake::id_of(const std::string& path, const std::string& drive) const {
  std::lock_guard lock(mutex_);
  Item* item = const_cast<OneDriveFake*>(this)->by_path_locked(drive, path);
  return item == nullptr ? std::string() : item->id;
}

std::vector<std::string> OneDriveFake::paths(const std::string& drive) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, item] : items_) {
    if (item.drive == drive && !item.parent.empty()) out.push_back(path_locked(item));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void OneDriveFake::add_version(const std::string& path, const std::string& when, const std::string& content) {
  std::lock_guard lock(mutex_);
  Item* item = by_path_locked(kPersonalDrive, path);
  if (item != nullptr) item->versions.emplace_back(when, content);
}

void OneDriveFake::set_page_size(size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = std::max<size_t>(n, 1);
}

void OneDriveFake::set_quota(int64_t total, int64_t remaining) {
  std::lock_guard lock(mutex_);
  total_ = total;
  remaining_ = remaining;
}

size_t OneDriveFake::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void OneDriveFake::fail_pieces(int skip, int times, int status) {
  std::lock_guard lock(mutex_);
  fail_skip_ = skip;
  fail_times_ = times;
  fail_status_ = status;
}

void OneDriveFake::set_session_without_url(bool on) {
  std::lock_guard lock(mutex_);
  session_without_url_ = on;
}

void OneDriveFake::erase_locked(const std::string& id) {
  std::vector<std::string> children;
  for (const auto& [cid, item] : items_) {
    if (item.parent == id) children.push_back(cid);
  }
  for (const std::string& c : children) erase_locked(c);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  removals_.push_back({id, it->second.drive, it->second.parent, ++changes_});
  items_.erase(it);
}

void OneDriveFake::remove(const std::string& path, const std::string& drive) {
  std::lock_guard lock(mutex_);
  Item* item = by_path_locked(drive, path);
  if (item != nullptr && !item->parent.empty()) erase_locked(item->id);
}

void OneDriveFake::delta_locked(const std::string& drive, const std::string& base, const httplib::Request& req,
                                httplib::Response& res) {
  auto number = [&](const char* name) -> std::optional<uint64_t> {
    if (!req.has_param(name)) return uint64_t{0};
    const std::string text = req.get_param_value(name);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') return std::nullopt;
    return n;
  };
  const std::optional<uint64_t> since = number("token");
  const std::optional<uint64_t> skip = number("$skiptoken");
  std::optional<uint64_t> upto = number("upto");
  if (!since || !skip || !upto) return send_onedrive_error(res, 400, "invalidRequest", "malformed delta token");
  if (*since > changes_) return send_onedrive_error(res, 410, "resyncRequired", "the token is not known");
  if (!req.has_param("upto")) upto = changes_;
  // The changes (since, upto], in the order they happened: a folder comes before what was put in it.
  std::vector<std::pair<uint64_t, nlohmann::json>> changed;
  for (const auto& [id, item] : items_) {
    if (item.drive == drive && item.changed > *since && item.changed <= *upto) {
      changed.emplace_back(item.changed, json_locked(item, base));
    }
  }
  for (const Removal& r : removals_) {
    if (r.drive != drive || r.changed <= *since || r.changed > *upto) continue;
    // A removal names the item only; a later change of the same id (none here: ids are not reused) wins.
    changed.emplace_back(r.changed, nlohmann::json{{"id", r.id},
                                                   {"deleted", {{"state", "deleted"}}},
                                                   {"parentReference", {{"driveId", r.drive}, {"id", r.parent}}}});
  }
  std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nlohmann::json value = nlohmann::json::array();
  for (size_t i = *skip; i < changed.size() && i < *skip + page_size_; ++i) value.push_back(changed[i].second);
  nlohmann::json reply = {{"value", value}};
  const std::string link = base + req.path + "?token=" + std::to_string(*since);
  if (*skip + page_size_ < changed.size()) {
    reply["@odata.nextLink"] =
        link + "&upto=" + std::to_string(*upto) + "&$skiptoken=" + std::to_string(*skip + page_size_);
  } else {
    reply["@odata.deltaLink"] = base + req.path + "?token=" + std::to_string(*upto);
  }
  send_json(res, reply);
}

nlohmann::json OneDriveFake::json_locked(const Item& item, const std::string& base) const {
  nlohmann::json j = {{"id", item.id},
                      {"name", item.name},
                      {"lastModifiedDateTime", item.modified},
                      {"fileSystemInfo", {{"lastModifiedDateTime", item.modified}}},
                      {"size", item.folder ? 0 : item.content->size()}};
  if (!item.parent.empty()) {
    j["parentReference"] = {{"driveId", item.drive}, {"id", item.parent}};
  } else {
    j["parentReference"] = {{"driveId", item.drive}};
    j["root"] = nlohmann::json::object();
  }
  if (item.folder) {
    size_t count = 0;
    for (const auto& [id, other] : items_) count += other.parent == item.id ? 1 : 0;
    j["folder"] = {{"childCount", count}};
  } else {
    j["file"] = {{"mimeType", "application/octet-stream"}};
    j["@content.downloadUrl"] = base + "/_download/" + item.id;
  }
  return j;
}

void OneDriveFake::add_routes() {
  httplib::Server& s = core_.server();
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  s.Get(".*", h);
  s.Put(".*", h);
  s.Post(".*", h);
  s.Patch(".*", h);
  s.Delete(".*", h);
}

void OneDriveFake::handle_token(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (req.get_param_value("grant_type") != "refresh_token" || req.get_param_value("refresh_token") != refresh_token()) {
    return send_json(res, {{"error", "invalid_grant"}, {"error_description", "refresh token refused"}}, 400);
  }
  ++refreshes_;
  token_ = "onedrive-token-" + std::to_string(refreshes_);
  send_json(res, {{"access_token", token_}, {"token_type", "Bearer"}, {"expires_in", 3600},
                  {"refresh_token", refresh_token()}});
}

void OneDriveFake::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path == "/oauth20_token.srf" || path == "/common/oauth2/token") return handle_token(req, res);
  const std::string host = req.get_header_value("Host");
  const std::string origin = "https://" + (host.empty() ? "localhost:" + std::to_string(core_.port()) : host);
  if (path.starts_with("/_download/")) {
    std::lock_guard lock(mutex_);
    const std::string id = path.substr(11);
    const size_t at = id.find('@');
    Item* item = find_locked("", id.substr(0, at));
    if (item == nullptr || item->folder) return send_onedrive_error(res, 404, "itemNotFound", "no such item");
    std::shared_ptr<const std::string> content = item->content;
    if (at != std::string::npos) {
      const size_t v = std::stoul(id.substr(at + 1));
      if (v >= item->versions.size()) return send_onedrive_error(res, 404, "itemNotFound", "no such version");
      content = std::make_shared<const std::string>(item->versions[v].second);
    }
    // The server library answers a Range header itself (206 with Content-Range), asking the provider for
    // the range only, as long as no status is set here. The content is shared, never copied per read.
    res.set_content_provider(content->size(), "application/octet-stream",
                             [content](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(content->data() + offset, length);
                             });
    return;
  }
  if (path.starts_with("/_upload/")) return handle_piece(path.substr(9), req, res);
  if (req.get_header_value("Authorization") != "Bearer " + token()) {
    return send_onedrive_error(res, 401, "InvalidAuthenticationToken", "Access token is empty or invalid.");
  }
  for (const char* marker : {"/_api/v2.0", "/v1.0"}) {
    const size_t at = path.find(marker);
    if (at == std::string::npos) continue;
    std::string site = path.substr(0, at);
    if (site.empty()) site = "/";
    if (site.starts_with("/sites/")) site = site.substr(7);
    return handle_api(site, path.substr(at + std::strlen(marker)), req, res);
  }
  send_onedrive_error(res, 404, "invalidRequest", "unknown address");
}

void OneDriveFake::send_page(const httplib::Request& req, httplib::Response& res, const std::string& base,
                            const nlohmann::json& value) const {
  const size_t skip = req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
  size_t page = page_size_;
  if (req.has_param("$top")) page = std::max<size_t>(std::stoul(req.get_param_value("$top")), 1);
  nlohmann::json slice = nlohmann::json::array();
  for (size_t i = skip; i < value.size() && i < skip + page; ++i) slice.push_back(value[i]);
  nlohmann::json reply = {{"value", slice}};
  if (skip + page < value.size()) {
    reply["@odata.nextLink"] = base + req.path + "?$skiptoken=" + std::to_string(skip + page) + "&$top=" + std::to_string(page);
  }
  send_json(res, reply);
}

void OneDriveFake::handle_api(const std::string& site, const std::string& api, const httplib::Request& req,
                              httplib::Response& res) {
  const std::string base = "https://" + req.get_header_value("Host");
  std::lock_guard lock(mutex_);
  if (req.method == "GET" && (api == "/me/drive" || api == "/drive")) {
    int64_t used = 0;
    for (const auto& [id, item] : items_) used += item.drive == kPersonalDrive && !item.folder ? item.content->size() : 0;
    const int64_t remaining = remaining_ >= 0 ? remaining_ : std::max<int64_t>(total_ - used, 0);
    return send_json(res, {{"id", kPersonalDrive}, {"driveType", "personal"},
                           {"quota", {{"total", total_}, {"used", used}, {"remaining", remaining}, {"state", "normal"}}}});
  }
  if (req.method == "GET" && api == "/drives") {
    nlohmann::json value = nlohmann::json::array();
    for (const auto& [drive, s] : drive_sites_) {
      if (s == site) value.push_back({{"id", drive}, {"name", drive_names_[drive]}, {"driveType", "documentLibrary"}});
    }
    if (value.empty() && site != "/") return send_onedrive_error(res, 404, "itemNotFound", "no such site");
    return send_page(req, res, base, value);
  }
  if (req.method == "GET" && api == "/drive/view.sharedWithMe") {
    nlohmann::json value = nlohmann::json::array();
    for (const std::string& id : shared_) {
      auto it = items_.find(id);
      if (it == items_.end()) continue;
      value.push_back({{"id", "outer-" + id}, {"name", it->second.name}, {"remoteItem", json_locked(it->second, base)}});
    }
    return send_json(res, {{"value", value}});
  }
  if (req.method == "DELETE" && api.starts_with("/drive/root:/")) {
    res.status = 204;
    return;
  }
  // /drives/{drive}/items/{rest} or /me/drive/items/{rest} or /me/drive/root...
  std::string drive;
  std::string rest;
  if (api.starts_with("/drives/")) {
    const size_t slash = api.find('/', 8);
    if (slash == std::string::npos) return send_onedrive_error(res, 400, "invalidRequest", "no item");
    drive = api.substr(8, slash - 8);
    rest = api.substr(slash);
  } else if (api.starts_with("/me/drive")) {
    drive = kPersonalDrive;
    rest = api.substr(9);
  } else {
    return send_onedrive_error(res, 400, "invalidRequest", "unknown call");
  }
  if (rest.starts_with("/root")) rest = "/items/root" + rest.substr(5);
  if (!rest.starts_with("/items/")) return send_onedrive_error(res, 400, "invalidRequest", "unknown call");
  rest = rest.substr(7);
  if (!roots_.contains(drive)) return send_onedrive_error(res, 404, "itemNotFound", "no such drive");

  // Path addressing: ITEM:/a/b:/tail
  std::string id = rest;
  std::string tail;
  std::string named;
  const size_t colon = rest.find(":/");
  if (colon != std::string::npos) {
    id = rest.substr(0, colon);
    std::string after = rest.substr(colon + 2);
    const size_t end = after.find(':');
    named = after.substr(0, end);
    tail = end == std::string::npos ? std::string() : after.substr(end + 1);
  } else {
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      id = rest.substr(0, slash);
      tail = rest.substr(slash);
    }
  }
  Item* item = find_locked(drive, id);
  if (item == nullptr) return send_onedrive_error(res, 404, "itemNotFound", "The resource could not be found.");

  // /children/NAME/content (upload of a new file by name)
  if (req.method == "PUT" && tail.starts_with("/children/") && tail.ends_with("/content")) {
    named = tail.substr(10, tail.size() - 10 - 8);
    tail = "/content";
  }
  if (!named.empty()) {
    Item* parent = item;
    for (size_t p; (p = named.find('/')) != std::string::npos; named = named.substr(p + 1)) {
      Item* next = child_locked(parent->id, named.substr(0, p));
      if (next == nullptr) return send_onedrive_error(res, 404, "itemNotFound", "no such folder");
      parent = next;
    }
    if (req.method == "PUT" && tail == "/content") {
      if (!parent->folder) return send_onedrive_error(res, 400, "invalidRequest", "parent is not a folder");
      Item* file = child_locked(parent->id, named);
      if (file != nullptr && file->folder) {
        return send_onedrive_error(res, 409, "nameAlreadyExists", "a folder has the name");
      }
      if (file == nullptr) file = &make_locked(drive, parent->id, named, false);
      file->content = std::make_shared<const std::string>(req.body);
      file->modified = now_iso();
      touch_locked(*file);
      return send_json(res, json_locked(*file, base), 201);
    }
    if (req.method == "POST" && (tail == "/upload.createSession" || tail == "/createUploadSession")) {
      if (!parent->folder) return send_onedrive_error(res, 400, "invalidRequest", "parent is not a folder");
      const std::string sid = "S" + std::to_string(next_id_++);
      Session& s = sessions_[sid];
      s.drive = drive;
      s.parent = parent->id;
      s.name = named;
      if (session_without_url_) return send_json(res, {{"id", sid}});
      return send_json(res, {{"uploadUrl", base + "/_upload/" + sid},
                             {"expirationDateTime", "2099-01-01T00:00:00Z"},
                             {"nextExpectedRanges", {"0-"}}});
    }
    Item* found = child_locked(parent->id, named);
    if (found == nullptr) return send_onedrive_error(res, 404, "itemNotFound", "The resource could not be found.");
    item = found;
  }

  if (req.method == "GET" && tail.empty()) return send_json(res, json_locked(*item, base));
  if (req.method == "GET" && (tail == "/oneDrive.delta" || tail == "/delta")) {
    if (!item->parent.empty()) {
      return send_onedrive_error(res, 400, "invalidRequest", "the feed starts at a drive's root");
    }
    return delta_locked(drive, base, req, res);
  }
  if (req.method == "GET" && tail == "/children") {
    if (!item->folder) return send_onedrive_error(res, 400, "invalidRequest", "not a folder");
    std::vector<const Item*> children;
    for (const auto& [cid, other] : items_) {
      if (other.parent == item->id) children.push_back(&other);
    }
    std::sort(children.begin(), children.end(), [](const Item* a, const Item* b) { return a->name < b->name; });
    const size_t skip = req.has_param("$skiptoken") ? std::stoul(req.get_param_value("$skiptoken")) : 0;
    size_t page = page_size_;
    if (req.has_param("$top")) page = std::max<size_t>(std::stoul(req.get_param_value("$top")), 1);
    nlohmann::json value = nlohmann::json::array();
    for (size_t i = skip; i < children.size() && i < skip + page; ++i) value.push_back(json_locked(*children[i], base));
    nlohmann::json reply = {{"value", value}};
    if (skip + page < children.size()) {
      reply["@odata.nextLink"] = base + req.path + "?$skiptoken=" + std::to_string(skip + page) + "&$top=" + std::to_string(page);
    }
    return send_json(res, reply);
  }
  if (req.method == "GET" && tail == "/content") {
    if (item->folder) return send_onedrive_error(res, 400, "invalidRequest", "a folder has no content");
    res.status = 302;
    res.set_header("Location", base + "/_download/" + item->id);
    return;
  }
  if (req.method == "GET" && tail == "/versions") {
    nlohmann::json value = nlohmann::json::array();
    for (size_t v = 0; v < item->versions.size(); ++v) {
      value.push_back({{"id", std::to_string(v)}, {"lastModifiedDateTime", item->versions[v].first},
                       {"size", item->versions[v].second.size()},
                       {"@content.downloadUrl", base + "/_download/" + item->id + "@" + std::to_string(v)}});
    }
    return send_page(req, res, base, value);
  }
  if (req.method == "POST" && tail == "/children") {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("folder")) {
      return send_onedrive_error(res, 400, "invalidRequest", "a folder needs a name");
    }
    const std::string name = body["name"];
    if (name.find_first_of("\\:*?\"<>|") != std::string::npos) {
      return send_onedrive_error(res, 400, "invalidRequest", "invalid name");
    }
    Item* existing = child_locked(item->id, name);
    const std::string behaviour = body.value("@microsoft.graph.conflictBehavior", body.value("@name.conflictBehavior", "fail"));
    if (existing != nullptr) {
      if (behaviour == "fail") return send_onedrive_error(res, 409, "nameAlreadyExists", "The name is in use.");
      if (existing->folder) return send_json(res, json_locked(*existing, base), 201);
      erase_locked(existing->id);
    }
    return send_json(res, json_locked(make_locked(drive, item->id, name, true), base), 201);
  }
  if (req.method == "PATCH" && tail.empty()) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return send_onedrive_error(res, 400, "invalidRequest", "body is not JSON");
    std::string parent = item->parent;
    if (body.contains("parentReference") && body["parentReference"].contains("id")) {
      Item* p = find_locked(drive, body["parentReference"]["id"].get<std::string>());
      if (p == nullptr || !p->folder) return send_onedrive_error(res, 404, "itemNotFound", "no such parent");
      for (Item* up = p; up != nullptr; up = up->parent.empty() ? nullptr : find_locked("", up->parent)) {
        if (up->id == item->id) {
          return send_onedrive_error(res, 400, "invalidRequest", "a folder cannot go into itself");
        }
      }
      parent = p->id;
    }
    const std::string name = body.contains("name") ? body["name"].get<std::string>() : item->name;
    Item* clash = child_locked(parent, name);
    if (clash != nullptr && clash != item) {
      return send_onedrive_error(res, 409, "nameAlreadyExists", "The name is in use.");
    }
    item->parent = parent;
    item->name = name;
    touch_locked(*item);
    return send_json(res, json_locked(*item, base));
  }
  if (req.method == "DELETE" && tail.empty()) {
    if (item->parent.empty()) return send_onedrive_error(res, 403, "accessDenied", "the root stays");
    erase_locked(item->id);
    res.status = 204;
    return;
  }
  send_onedrive_error(res, 400, "invalidRequest", "unknown call");
}

void OneDriveFake::handle_piece(const std::string& session_id, const httplib::Request& req, httplib::Response& res) {
  const std::string base = "https://" + req.get_header_value("Host");
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return send_onedrive_error(res, 404, "itemNotFound", "no such upload session");
  Session& s = it->second;
  if (req.method == "DELETE") {
    sessions_.erase(it);
    res.status = 204;
    return;
  }
  if (req.method != "PUT") return send_onedrive_error(res, 400, "invalidRequest", "unknown call");
  if (fail_times_ > 0) {
    if (fail_skip_ > 0) {
      --fail_skip_;
    } else {
      --fail_times_;
      res.status = fail_status_;
      res.set_content("<html><body>Service unavailable</body></html>", "text/html");
      return;
    }
  }
  // "bytes FIRST-LAST/TOTAL"
  const std::string range = req.get_header_value("Content-Range");
  unsigned long long first = 0, last = 0, total = 0;
  if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 || last < first ||
      last >= total || req.body.size() != last - first + 1) {
    return send_onedrive_error(res, 400, "invalidRange", "Content-Range does not match the body");
  }
  if (s.size != 0 && s.size != total) return send_onedrive_error(res, 400, "invalidRange", "the total changed");
  s.size = total;
  const std::string digest = sha1_hex(req.body);
  if (first < s.bytes.size()) {
    // A piece sent again must carry the bytes taken the first time.
    auto r = s.ranges.find(first);
    if (r == s.ranges.end() || r->second.first != req.body.size() || r->second.second != digest) {
      return send_onedrive_error(res, 416, "invalidRange", "The fragment overlaps a range already received.");
    }
  } else if (first != s.bytes.size()) {
    return send_onedrive_error(res, 416, "invalidRange", "The fragment does not begin where the session stands.");
  } else {
    s.bytes += req.body;
    s.ranges[first] = {req.body.size(), digest};
  }
  if (s.bytes.size() < total) {
    return send_json(res, {{"expirationDateTime", "2099-01-01T00:00:00Z"},
                           {"nextExpectedRanges", {std::to_string(s.bytes.size()) + "-"}}},
                     202);
  }
  Item* parent = find_locked(s.drive, s.parent);
  if (parent == nullptr) return send_onedrive_error(res, 404, "itemNotFound", "the folder is gone");
  Item* file = child_locked(parent->id, s.name);
  if (file == nullptr) file = &make_locked(s.drive, parent->id, s.name, false);
  file->content = std::make_shared<const std::string>(std::move(s.bytes));
  file->modified = now_iso();
  touch_locked(*file);
  const nlohmann::json reply = json_locked(*file, base);
  sessions_.erase(it);
  send_json(res, reply, 201);
}

}  // namespace fakes
