#include "fakes/dropbox_fake.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "support/paths.h"

namespace fakes {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The folder holding `display`: "" (the root, as this service names it) for "/a".
std::string dropbox_parent_of(const std::string& display) {
  const size_t slash = display.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : display.substr(0, slash);
}

using testing_support::name_of;

// Header values the service accepts: printable ASCII only (non-ASCII travels as \uXXXX escapes).
bool ascii_header(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

void send_ascii_json(httplib::Response& res, const nlohmann::json& body, int status = 200) {
  res.status = status;
  // Ascii-only, as the service does (and as the header copy must be).
  res.set_content(body.dump(-1, ' ', true), "application/json");
}

void send_dropbox_error(httplib::Response& res, const std::string& summary, nlohmann::json error, int status = 409) {
  send_ascii_json(res, dropbox_error(summary, std::move(error)), status);
}

nlohmann::json not_found(const char* field) {
  return {{".tag", field}, {field, {{".tag", "not_found"}}}};
}

// Dropbox paths: "" for the root, else "/" and the parts; a trailing "/" is dropped.
std::string normal_path(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  return path;
}

}  // namespace

nlohmann::json dropbox_error(const std::string& summary, nlohmann::json error) {
  return {{"error_summary", summary}, {"error", std::move(error)}};
}

DropboxFake::DropboxFake() : core_({kApiHost, kContentHost, kClientApiHost, kClientContentHost}) { add_routes(); }

DropboxFake::~DropboxFake() { core_.stop(); }

std::string DropboxFake::connect_to() const {
  return core_.connect_to(kApiHost) + "," + core_.connect_to(kContentHost);
}

void DropboxFake::set_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  token_ = token;
}

std::string DropboxFake::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::string DropboxFake::key(const std::string& path) { return lower(normal_path(path)); }

std::string DropboxFake::now_iso() const {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void DropboxFake::ensure_parents_locked(const std::string& display) {
  for (std::string p = dropbox_parent_of(display); !p.empty(); p = dropbox_parent_of(p)) {
    Node& n = nodes_[key(p)];
    if (n.display.empty()) {
      n.display = p;
      n.folder = true;
      n.id = "id:" + std::to_string(next_id_++);
    }
  }
}

void DropboxFake::put_file(const std::string& path, const std::string& content, const std::string& client_modified) {
  std::lock_guard lock(mutex_);
  const std::string display = normal_path(path);
  ensure_parents_locked(display);
  Node& n = nodes_[key(display)];
  if (n.id.empty()) n.id = "id:" + std::to_string(next_id_++);
  n.display = display;
  n.folder = false;
  n.content = std::make_shared<const std::string>(content);
  n.server_modified = now_iso();
  n.client_modified = client_modified.empty() ? n.server_modified : client_modified;
  n.rev = next_rev_++;
}

void DropboxFake::put_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string display = normal_path(path);
  ensure_parents_locked(display);
  Node& n = nodes_[key(display)];
  n.display = display;
  n.folder = true;
  if (n.id.empty()) n.id = "id:" + std::to_string(next_id_++);
}

std::optional<std::string> DropboxFake::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Node* n = find_locked(path);
  if (n == nullptr || n->folder) return std::nullopt;
  return *n->content;
}

bool DropboxFake::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Node* n = find_locked(path);
  return n != nullptr && n->folder;
}

bool DropboxFake::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return find_locked(path) != nullptr;
}

std::vector<std::string> DropboxFake::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, n] : nodes_) out.push_back(n.display);
  std::sort(out.begin(), out.end());
  return out;
}

nlohmann::json DropboxFake::metadata(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const Node* n = find_locked(path);
  return n == nullptr ? nlohmann::json() : meta_locked(*n);
}

void DropboxFake::set_page_size(size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = std::max<size_t>(n, 1);
}

void DropboxFake::set_space(int64_t used, int64_t allocated) {
  std::lock_guard lock(mutex_);
  used_ = used;
  allocated_ = allocated;
}

size_t DropboxFake::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void DropboxFake::script(Scripted reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void DropboxFake::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripted_.clear();
}

const DropboxFake::Node* DropboxFake::find_locked(const std::string& path) const {
  if (path.starts_with("id:")) {
    for (const auto& [k, n] : nodes_) {
      if (n.id == path) return &n;
    }
    return nullptr;
  }
  auto it = nodes_.find(key(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

nlohmann::json DropboxFake::meta_locked(const Node& n) const {
  nlohmann::json m = {{".tag", n.folder ? "folder" : "file"},
                      {"name", name_of(n.display)},
                      {"id", n.id},
                      {"path_lower", lower(n.display)},
                      {"path_display", n.display}};
  if (!n.folder) {
    m["size"] = n.content->size();
    m["client_modified"] = n.client_modified;
    m["server_modified"] = n.server_modified;
    m["rev"] = "0" + std::to_string(n.rev) + "abcdef0";
    m["is_downloadable"] = true;
  }
  return m;
}

bool DropboxFake::intercept(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
    if (!req.path.starts_with(it->path)) continue;
    res.status = it->status;
    for (const auto& [name, value] : it->headers) res.set_header(name, value);
    res.set_content(it->body, it->content_type);
    if (--it->times <= 0) scripted_.erase(it);
    return true;
  }
  if (req.get_header_value("Authorization") != "Bearer " + token_) {
    const bool sent = req.has_header("Authorization");
    send_ascii_json(res,
              dropbox_error(sent ? "invalid_access_token/.." : "missing_token/..",
                            {{".tag", sent ? "invalid_access_token" : "missing_token"}}),
              401);
    return true;
  }
  return false;
}

nlohmann::json DropboxFake::content_arg(const httplib::Request& req, httplib::Response& res) {
  const std::string arg = req.get_header_value("Dropbox-API-Arg");
  if (!ascii_header(arg)) {
    res.status = 400;
    res.set_content("Error in call to API function \"" + req.path.substr(3) +
                        "\": HTTP header \"Dropbox-API-Arg\": could not decode input as JSON",
                    "text/plain; charset=utf-8");
    return nullptr;
  }
  nlohmann::json j = nlohmann::json::parse(arg.empty() ? "{}" : arg, nullptr, false);
  if (!j.is_object()) {
    res.status = 400;
    res.set_content("Error in call to API function \"" + req.path.substr(3) + "\": could not decode input as JSON",
                    "text/plain; charset=utf-8");
    return nullptr;
  }
  return j;
}

nlohmann::json DropboxFake::rpc_arg(const httplib::Request& req, httplib::Response& res) {
  nlohmann::json j = req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body, nullptr, false);
  if (!j.is_object()) {
    res.status = 400;
    res.set_content("Error in call to API function \"" + req.path.substr(3) + "\": request body: could not decode input as JSON",
                    "text/plain; charset=utf-8");
    return nullptr;
  }
  return j;
}

nlohmann::json DropboxFake::list_page_locked(const std::string& cursor_id) {
  Cursor& c = cursors_[cursor_id];
  nlohmann::json entries = nlohmann::json::array();
  for (; c.next < c.entries.size() && entries.size() < page_size_; ++c.next) entries.push_back(c.entries[c.next]);
  const bool more = c.next < c.entries.size();
  return {{"entries", entries}, {"cursor", cursor_id}, {"has_more", more}};
}

void DropboxFake::add_routes() {
  httplib::Server& s = core_.server();
  using Req = const httplib::Request&;
  using Res = httplib::Response&;

  // A handler that first answers scripted replies and refused credentials.
  auto route = [this, &s](const std::string& path, std::function<void(Req, Res)> body) {
    s.Post(path, [this, body](Req req, Res res) {
      if (!intercept(req, res)) body(req, res);
    });
  };

  route("/2/files/list_folder", [this](Req req, Res res) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    const std::string path = normal_path(arg.value("path", std::string()));
    std::lock_guard lock(mutex_);
    if (!path.empty()) {
      const Node* dir = find_locked(path);
      if (dir == nullptr) return send_dropbox_error(res, "path/not_found/..", not_found("path"));
      if (!dir->folder) {
        return send_dropbox_error(res, "path/not_folder/..", {{".tag", "path"}, {"path", {{".tag", "not_folder"}}}});
      }
    }
    const std::string base = path.starts_with("id:") ? key(find_locked(path)->display) : key(path);
    Cursor c;
    for (const auto& [k, n] : nodes_) {
      if (key(dropbox_parent_of(n.display)) == base) c.entries.push_back(meta_locked(n));
    }
    const std::string id = "cursor-" + std::to_string(cursors_.size() + 1) + "-" + std::to_string(next_rev_);
    cursors_[id] = std::move(c);
    send_ascii_json(res, list_page_locked(id));
  });

  route("/2/files/list_folder/continue", [this](Req req, Res res) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    const std::string cursor = arg.value("cursor", std::string());
    std::lock_guard lock(mutex_);
    if (!cursors_.contains(cursor)) return send_dropbox_error(res, "reset/..", {{".tag", "reset"}});
    send_ascii_json(res, list_page_locked(cursor));
  });

  route("/2/files/list_folder/get_latest_cursor", [this](Req req, Res res) {
    if (rpc_arg(req, res).is_null()) return;
    std::lock_guard lock(mutex_);
    const std::string id = "cursor-latest-" + std::to_string(next_rev_);
    cursors_[id] = Cursor{};
    send_ascii_json(res, {{"cursor", id}});
  });

  route("/2/files/get_metadata", [this](Req req, Res res) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    std::lock_guard lock(mutex_);
    const Node* n = find_locked(arg.value("path", std::string()));
    if (n == nullptr) return send_dropbox_error(res, "path/not_found/..", not_found("path"));
    send_ascii_json(res, meta_locked(*n));
  });

  auto create_folder = [this](Req req, Res res, bool v2) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    const std::string path = normal_path(arg.value("path", std::string()));
    std::lock_guard lock(mutex_);
    if (path.empty() || path.front() != '/') {
      return send_dropbox_error(res, "path/malformed_path/..",
                                {{".tag", "path"}, {"path", {{".tag", "malformed_path"}}}});
    }
    if (const Node* n = find_locked(path)) {
      const char* kind = n->folder ? "folder" : "file";
      return send_dropbox_error(res, std::string("path/conflict/") + kind + "/..",
                                {{".tag", "path"}, {"path", {{".tag", "conflict"}, {"conflict", {{".tag", kind}}}}}});
    }
    ensure_parents_locked(path);
    Node& n = nodes_[key(path)];
    n.display = path;
    n.folder = true;
    n.id = "id:" + std::to_string(next_id_++);
    const nlohmann::json m = meta_locked(n);
    send_ascii_json(res, v2 ? nlohmann::json{{"metadata", m}} : m);
  };
  route("/2/files/create_folder", [create_folder](Req req, Res res) { create_folder(req, res, false); });
  route("/2/files/create_folder_v2", [create_folder](Req req, Res res) { create_folder(req, res, true); });

  auto move = [this](Req req, Res res, bool v2) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    const std::string from = normal_path(arg.value("from_path", std::string()));
    const std::string to = normal_path(arg.value("to_path", std::string()));
    std::lock_guard lock(mutex_);
    const Node* src = find_locked(from);
    if (src == nullptr) return send_dropbox_error(res, "from_lookup/not_found/..", not_found("from_lookup"));
    const Node* dst = find_locked(to);
    if (dst != nullptr && key(from) != key(to)) {
      const char* kind = dst->folder ? "folder" : "file";
      return send_dropbox_error(res, std::string("to/conflict/") + kind + "/..",
                                {{".tag", "to"}, {"to", {{".tag", "conflict"}, {"conflict", {{".tag", kind}}}}}});
    }
    const std::string from_key = key(src->display);
    if (key(to).starts_with(from_key + "/")) {
      return send_dropbox_error(res, "cant_move_folder_into_itself/..", {{".tag", "cant_move_folder_into_itself"}});
    }
    ensure_parents_locked(to);
    std::vector<Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == from_key || it->first.starts_with(from_key + "/")) {
        Node n = it->second;
        n.display = to + n.display.substr(from_key.size());
        moved.push_back(std::move(n));
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    nlohmann::json m;
    for (Node& n : moved) {
      const bool top = key(n.display) == key(to);
      if (top) n.display = to;
      nodes_[key(n.display)] = n;
      if (top) m = meta_locked(n);
    }
    send_ascii_json(res, v2 ? nlohmann::json{{"metadata", m}} : m);
  };
  route("/2/files/move", [move](Req req, Res res) { move(req, res, false); });
  route("/2/files/move_v2", [move](Req req, Res res) { move(req, res, true); });

  auto remove = [this](Req req, Res res, bool v2) {
    nlohmann::json arg = rpc_arg(req, res);
    if (arg.is_null()) return;
    const std::string path = normal_path(arg.value("path", std::string()));
    std::lock_guard lock(mutex_);
    const Node* n = find_locked(path);
    if (n == nullptr || path.empty()) {
      return send_dropbox_error(res, "path_lookup/not_found/..", not_found("path_lookup"));
    }
    const nlohmann::json m = meta_locked(*n);
    const std::string k = key(n->display);
    std::erase_if(nodes_, [&k](const auto& entry) { return entry.first == k || entry.first.starts_with(k + "/"); });
    send_ascii_json(res, v2 ? nlohmann::json{{"metadata", m}} : m);
  };
  route("/2/files/delete", [remove](Req req, Res res) { remove(req, res, false); });
  route("/2/files/delete_v2", [remove](Req req, Res res) { remove(req, res, true); });

  route("/2/users/get_space_usage", [this](Req, Res res) {
    std::lock_guard lock(mutex_);
    int64_t used = used_;
    if (used < 0) {
      used = 0;
      for (const auto& [k, n] : nodes_) {
        if (!n.folder) used += static_cast<int64_t>(n.content->size());
      }
    }
    send_ascii_json(res, {{"used", used}, {"allocation", {{".tag", "individual"}, {"allocated", allocated_}}}});
  });

  // Stores `bytes` at the commit's path; answers the file's metadata or a 409.
  auto commit = [this](const nlohmann::json& commit, std::string bytes, Res res) {
    const std::string path = normal_path(commit.value("path", std::string()));
    const std::string mode = commit.contains("mode") && commit["mode"].is_object()
                                 ? commit["mode"].value(".tag", std::string("add"))
                                 : commit.value("mode", std::string("add"));
    std::lock_guard lock(mutex_);
    if (path.empty() || path.front() != '/') {
      return send_dropbox_error(res, "path/malformed_path/..",
                                {{".tag", "path"}, {"path", {{".tag", "malformed_path"}}}});
    }
    if (const Node* n = find_locked(path); n != nullptr && (n->folder || mode != "overwrite")) {
      const char* kind = n->folder ? "folder" : "file";
      return send_dropbox_error(res, std::string("path/conflict/") + kind + "/..",
                                {{".tag", "path"}, {"reason", {{".tag", "conflict"}, {"conflict", {{".tag", kind}}}}}});
    }
    ensure_parents_locked(path);
    Node& n = nodes_[key(path)];
    if (n.id.empty()) n.id = "id:" + std::to_string(next_id_++);
    n.display = path;
    n.folder = false;
    n.content = std::make_shared<const std::string>(std::move(bytes));
    n.server_modified = now_iso();
    n.client_modified = commit.value("client_modified", n.server_modified);
    n.rev = next_rev_++;
    send_ascii_json(res, meta_locked(n));
  };

  route("/2/files/upload", [this, commit](Req req, Res res) {
    nlohmann::json arg = content_arg(req, res);
    if (arg.is_null()) return;
    commit(arg, req.body, res);
  });

  route("/2/files/upload_session/start", [this](Req req, Res res) {
    nlohmann::json arg = content_arg(req, res);
    if (arg.is_null()) return;
    std::lock_guard lock(mutex_);
    const std::string id = "session-" + std::to_string(next_id_++);
    sessions_[id].bytes = req.body;
    send_ascii_json(res, {{"session_id", id}});
  });

  // Appends the body when `offset` is where the session stands.
  auto append = [this](const std::string& id, uint64_t offset, const std::string& body, Res res) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return send_dropbox_error(res, "not_found/..", {{".tag", "not_found"}});
    if (offset != it->second.bytes.size()) {
      return send_dropbox_error(res, "incorrect_offset/..",
                                {{".tag", "incorrect_offset"}, {"correct_offset", it->second.bytes.size()}});
    }
    it->second.bytes += body;
    send_ascii_json(res, nlohmann::json(nullptr));
  };
  // The first version of append is retired for append_v2, which the fake alone serves.
  route("/2/files/upload_session/append", [](Req, Res res) {
    res.status = 400;
    res.set_content("Error in call to API function \"files/upload_session/append\": deprecated, use "
                    "files/upload_session/append_v2",
                    "text/plain; charset=utf-8");
  });
  route("/2/files/upload_session/append_v2", [this, append](Req req, Res res) {
    nlohmann::json arg = content_arg(req, res);
    if (arg.is_null()) return;
    const nlohmann::json cursor = arg.value("cursor", nlohmann::json::object());
    append(cursor.value("session_id", std::string()), cursor.value("offset", uint64_t{0}), req.body, res);
  });

  route("/2/files/upload_session/finish", [this, commit](Req req, Res res) {
    nlohmann::json arg = content_arg(req, res);
    if (arg.is_null()) return;
    const nlohmann::json cursor = arg.value("cursor", nlohmann::json::object());
    const std::string id = cursor.value("session_id", std::string());
    const uint64_t offset = cursor.value("offset", uint64_t{0});
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        return send_dropbox_error(res, "lookup_failed/not_found/..",
                                  {{".tag", "lookup_failed"}, {"lookup_failed", {{".tag", "not_found"}}}});
      }
      if (offset != it->second.bytes.size()) {
        return send_dropbox_error(
            res, "lookup_failed/incorrect_offset/..",
            {{".tag", "lookup_failed"},
             {"lookup_failed", {{".tag", "incorrect_offset"}, {"correct_offset", it->second.bytes.size()}}}});
      }
      bytes = std::move(it->second.bytes);
      bytes += req.body;
      sessions_.erase(it);
    }
    commit(arg.value("commit", nlohmann::json::object()), std::move(bytes), res);
  });

  route("/2/files/download", [this](Req req, Res res) {
    nlohmann::json arg = content_arg(req, res);
    if (arg.is_null()) return;
    std::shared_ptr<const std::string> content;
    nlohmann::json m;
    {
      std::lock_guard lock(mutex_);
      const Node* n = find_locked(arg.value("path", std::string()));
      if (n == nullptr) return send_dropbox_error(res, "path/not_found/..", not_found("path"));
      if (n->folder) {
        return send_dropbox_error(res, "path/not_file/..", {{".tag", "path"}, {"path", {{".tag", "not_file"}}}});
      }
      content = n->content;
      m = meta_locked(*n);
    }
    res.set_header("Dropbox-API-Result", m.dump(-1, ' ', true));
    // The library applies a Range header itself (206 with the asked bytes).
    res.set_content(*content, "application/octet-stream");
  });
}

}  // namespace fakes
