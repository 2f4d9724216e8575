#include "fakes/fake_connection.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/cache_fd.h"
#include "platform/clock.h"
#include "support/paths.h"

namespace fakes {
namespace {

std::string root_if_empty(const std::string& path) { return path.empty() ? std::string("/") : path; }

using testing_support::name_of;
using testing_support::parent_of;

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path != "/";
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// Scripted failures below 100 are result codes; from 100 on they are HTTP statuses, as the HTTP
// backends answer them; from 1000 on FTP replies, as the FTP backend answers them.
ConnectionResult failure(int32_t code) {
  if (code >= FakeConnection::ftp_reply(0)) {
    ConnectionResult result(RESULT_FAILURE);
    result.reply = code - FakeConnection::ftp_reply(0);
    if (result.reply < 500) result.code = RESULT_SERVER_ERROR;
    result.message = "scripted";
    return result;
  }
  if (code >= 100) return ConnectionResult(static_cast<int>(code), "scripted");
  return ConnectionResult(static_cast<ResultCode>(code));
}

}  // namespace

ConnectionResult FakeConnection::bare_failure() const {
  ConnectionResult result(RESULT_FAILURE);
  result.reply = failure_reply;
  return result;
}

FakeConnection::FakeConnection(std::string root_id) : root_id_(std::move(root_id)) {
  Node root;
  root.object.id = root_id_;
  root.object.isdir = 1;
  tree_["/"] = root;
}

// --- Tree set-up and inspection.

std::string FakeConnection::insert_locked(const std::string& path, bool folder, const std::string& content,
                                          int32_t mtime) {
  const std::string parent = parent_of(path);
  auto p = tree_.find(parent);
  if (p == tree_.end() || !p->second.object.isdir) throw std::invalid_argument("no parent folder for " + path);
  if (tree_.contains(path)) throw std::invalid_argument("already in the fake tree: " + path);
  Node n;
  n.object.name = name_of(path);
  n.object.id = new_id_locked();
  n.object.parent_id = p->second.object.id;
  n.object.isdir = folder ? 1 : 0;
  n.object.mtime = mtime;
  n.object.size = static_cast<int64_t>(content.size());
  n.object.etag = new_etag_locked();
  n.content = content;
  tree_[path] = n;
  return n.object.id;
}

std::string FakeConnection::add_folder(const std::string& path, int32_t mtime) {
  std::lock_guard lock(mutex_);
  return insert_locked(path, true, "", mtime);
}

std::string FakeConnection::add_file(const std::string& path, const std::string& content, int32_t mtime) {
  std::lock_guard lock(mutex_);
  return insert_locked(path, false, content, mtime);
}

bool FakeConnection::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return tree_.contains(root_if_empty(path));
}

std::optional<RepoObject> FakeConnection::entry(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (!tree_.contains(root_if_empty(path))) return std::nullopt;
  return object_locked(root_if_empty(path));
}

std::optional<std::string> FakeConnection::content(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = tree_.find(root_if_empty(path));
  if (it == tree_.end() || it->second.object.isdir) return std::nullopt;
  return it->second.content;
}

std::vector<std::string> FakeConnection::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, node] : tree_) {
    if (path != "/") out.push_back(path);
  }
  return out;
}

void FakeConnection::list_also(const std::string& folder, const RepoObject& entry) {
  std::lock_guard lock(mutex_);
  listed_also_[folder].push_back(entry);
}

// --- Scripting and the call log.

void FakeConnection::fail_next(Op op, int32_t code, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_[op].next_failures.push_back(code);
}

void FakeConnection::fail_call(Op op, int k, int32_t code) {
  std::lock_guard lock(mutex_);
  scripts_[op].call_failures[k] = code;
}

void FakeConnection::refuse(Op op, const std::string& path, int32_t code) {
  std::lock_guard lock(mutex_);
  if (code < 0) {
    scripts_[op].refused.erase(path);
  } else {
    scripts_[op].refused[path] = code;
  }
}

void FakeConnection::on_call(Op op, std::function<void(const Call&)> hook) {
  std::lock_guard lock(mutex_);
  scripts_[op].hook = std::move(hook);
}

void FakeConnection::set_delay(Op op, std::chrono::milliseconds d) {
  std::lock_guard lock(mutex_);
  scripts_[op].delay = d;
}

void FakeConnection::set_upload_content(const std::string& path, std::string content, int32_t mtime) {
  std::lock_guard lock(mutex_);
  staged_[path] = Staged{std::move(content), mtime};
}

std::vector<FakeConnection::Call> FakeConnection::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeConnection::Call> FakeConnection::calls(Op op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(out), [op](const Call& c) { return c.op == op; });
  return out;
}

int FakeConnection::count(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(op);
  return it == scripts_.end() ? 0 : it->second.calls;
}

void FakeConnection::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<int32_t> FakeConnection::begin(Call call) {
  std::optional<int32_t> fail;
  std::function<void(const Call&)> hook;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    Script& s = scripts_[call.op];
    call.number = ++s.calls;
    calls_.push_back(call);
    if (auto k = s.call_failures.find(call.number); k != s.call_failures.end()) {
      fail = k->second;
      s.call_failures.erase(k);
    } else if (!s.next_failures.empty()) {
      fail = s.next_failures.front();
      s.next_failures.pop_front();
    }
    for (const auto& [path, code] : s.refused) {
      if (call.path == path || inside(call.path, path)) fail = code;
    }
    hook = s.hook;
    delay = s.delay;
  }
  if (delay.count() > 0) platform::sleep_for(delay);
  if (hook) hook(call);
  return fail;
}

// --- Lookups (mutex_ held).

std::string FakeConnection::new_id_locked() { return "id-" + std::to_string(next_id_++); }
std::string FakeConnection::new_etag_locked() { return "etag-" + std::to_string(next_etag_++); }

std::optional<std::string> FakeConnection::item_locked(const std::string& path, const std::string& id) const {
  if (uses_root_path) {
    for (const auto& [p, node] : tree_) {
      if (node.object.id == id) return p;
    }
    return std::nullopt;
  }
  if (tree_.contains(root_if_empty(path))) return root_if_empty(path);
  return std::nullopt;
}

std::optional<std::string> FakeConnection::folder_locked(const std::string& path, const std::string& id) const {
  auto found = item_locked(path, id);
  if (!found || !tree_.at(*found).object.isdir) return std::nullopt;
  return found;
}

RepoObject FakeConnection::object_locked(const std::string& path) const {
  RepoObject o = tree_.at(path).object;
  o.path = path == "/" ? std::string() : path;
  if (sftp_answers) o.id = o.parent_id = "";  // an SFTP server names objects by path only
  if (sftp_answers && o.isdir != 0) o.size = 4096;
  return o;
}

void FakeConnection::erase_tree_locked(const std::string& path) {
  for (auto it = tree_.begin(); it != tree_.end();) {
    it = (it->first == path || inside(it->first, path)) ? tree_.erase(it) : std::next(it);
  }
}

ConnectionResult FakeConnection::missing_folder() const {
  if (sftp_answers) return bare_failure();
  return missing_folder_status >= ftp_reply(0) ? failure(missing_folder_status)
                                               : ConnectionResultError(missing_folder_status);
}

// --- Connection.

void FakeConnection::ensure_authorization() {
  if (begin(Call{.op = Op::ensure_authorization})) return;
  authorized = 1;
}

ConnectionResult FakeConnection::listdir(std::string path, std::string id, std::vector<RepoObject>& entries) {
  if (auto code = begin(Call{.op = Op::listdir, .path = path, .id = id})) return failure(*code);
  {
    std::lock_guard lock(mutex_);
    auto folder = folder_locked(path, id);
    if (!folder) {
      ConnectionResult missing = ConnectionResultError(404);
      if (missing_folder_status >= ftp_reply(0)) missing.reply = missing_folder_status - ftp_reply(0);
      return missing;
    }
    for (const auto& [p, node] : tree_) {
      if (p != "/" && parent_of(p) == *folder) entries.push_back(object_locked(p));
    }
    if (auto also = listed_also_.find(*folder); also != listed_also_.end()) {
      entries.insert(entries.end(), also->second.begin(), also->second.end());
    }
  }
  if (listed) listed(path);
  return ConnectionResultSuccess();
}

ConnectionResult FakeConnection::download(std::string path, std::string id, char* buffer, int64_t offset,
                                          int64_t length, int64_t total_size, int64_t* count) {
  if (count) *count = 0;
  if (auto code = begin(Call{.op = Op::download, .path = path, .id = id, .offset = offset, .length = length})) {
    return failure(*code);
  }
  std::lock_guard lock(mutex_);
  auto item = item_locked(path, id);
  if (!item) return ConnectionResultError(404);
  const Node& n = tree_.at(*item);
  if (n.object.isdir) return ConnectionResultError();
  const int64_t size = static_cast<int64_t>(n.content.size());
  const int64_t start = std::clamp<int64_t>(offset, 0, size);
  const int64_t got = std::clamp<int64_t>(length, 0, size - start);
  if (got > 0) std::memcpy(buffer, n.content.data() + start, static_cast<size_t>(got));
  if (count) *count = got;
  return ConnectionResultSuccess();
}

void FakeConnection::close_handle(std::string path) { begin(Call{.op = Op::close_handle, .path = path}); }

ConnectionResult FakeConnection::mkdir(std::string name, std::string parent, int32_t mtime) {
  if (auto code = begin(Call{.op = Op::mkdir, .path = name, .target = parent})) return failure(*code);
  std::lock_guard lock(mutex_);
  auto folder = folder_locked(parent, parent);
  if (!folder) return missing_folder();
  const std::string path = join(*folder, name);
  if (tree_.contains(path)) {
    // The FTP backend looks whether the name it could not make is a folder: then it counts as made.
    if (failure_reply != 0 && tree_.at(path).object.isdir) return ConnectionResult(object_locked(path));
    return failure_reply != 0 ? bare_failure() : ConnectionResultError(409);
  }
  insert_locked(path, true, "", mtime);
  return ConnectionResult(object_locked(path));
}

ConnectionResult FakeConnection::upload(std::string path, std::string id, std::string parent_id,
                                        std::shared_ptr<CacheFD> fd, bool* cancel) {
  if (auto code = begin(Call{.op = Op::upload, .path = path, .id = id, .target = parent_id})) return failure(*code);
  if (cancel && *cancel) return ConnectionResult(RESULT_CANCELLED);
  std::optional<std::string> from_fd;
  if (upload_content) {
    from_fd = upload_content(path, fd);
  } else if (fd) {
    // As the HTTP backends do: the body is what a ReadStream over the CacheFD yields.
    ReadStream stream(path, cancel);
    stream.fd = fd;
    std::string body;
    char buffer[65536];
    for (;;) {
      const size_t n = stream.read(buffer, sizeof buffer);
      if (n == CURL_READFUNC_ABORT) {
        fd->set_uploading(0);
        fd->set_failed(1);
        return ConnectionResult(cancel && *cancel ? RESULT_CANCELLED : RESULT_FAILURE);
      }
      if (n == 0) break;
      body.append(buffer, n);
    }
    fd->set_uploading(0);
    from_fd = std::move(body);
  }

  std::lock_guard lock(mutex_);
  Staged staged;
  if (auto s = staged_.find(path); s != staged_.end()) {
    staged = std::move(s->second);
    staged_.erase(s);
  }
  if (from_fd) staged.content = std::move(*from_fd);
  int32_t mtime = staged.mtime;
  if (mtime == 0 && fd && preserves_mtime) mtime = static_cast<int32_t>(fd->mtime());
  if (mtime == 0) mtime = static_cast<int32_t>(platform::unix_now());

  auto folder = uses_root_path ? folder_locked("", parent_id) : folder_locked(parent_of(path), "");
  if (!folder) return missing_folder();
  const std::string where = join(*folder, name_of(path));
  if (auto it = tree_.find(where); it != tree_.end()) {
    if (it->second.object.isdir) return ConnectionResultError(409);
    Node& n = it->second;
    n.content = std::move(staged.content);
    n.object.size = static_cast<int64_t>(n.content.size());
    n.object.mtime = mtime;
    n.object.etag = new_etag_locked();
  } else {
    insert_locked(where, false, staged.content, mtime);
  }
  return ConnectionResult(object_locked(where));
}

ConnectionResult FakeConnection::rename(std::string src_path, std::string id, std::string src_parent_id,
                                        std::string dst_path, std::string dst_parent_id, bool folder) {
  if (auto code = begin(Call{.op = Op::rename, .path = src_path, .id = id, .target = dst_path, .folder = folder})) {
    return failure(*code);
  }
  std::lock_guard lock(mutex_);
  auto error = [&](int32_t code) { return sftp_answers ? bare_failure() : ConnectionResultError(code); };
  auto from = item_locked(src_path, id);
  if (!from || *from == "/") return error(404);
  auto into = uses_root_path ? folder_locked("", dst_parent_id) : folder_locked(parent_of(dst_path), "");
  if (!into) return error(404);
  const std::string to = join(*into, name_of(dst_path));
  if (to == *from) return ConnectionResult(object_locked(to));
  if (inside(to, *from)) return error(409);  // a folder into itself
  if (auto it = tree_.find(to); it != tree_.end()) {
    const bool empty = std::none_of(tree_.begin(), tree_.end(), [&](const auto& e) { return inside(e.first, to); });
    if (sftp_answers) {
      if (it->second.object.isdir != tree_.at(*from).object.isdir || (it->second.object.isdir && !empty)) {
        return error(409);
      }
      tree_.erase(it);
    } else if (uses_root_path && duplicate_names && empty) {
      Node kept = std::move(it->second);
      tree_.erase(it);
      tree_[to + "#" + kept.object.id] = std::move(kept);
    } else {
      if (it->second.object.isdir || tree_.at(*from).object.isdir) return ConnectionResultError(409);
      tree_.erase(it);  // a file replaces a file
    }
  }
  std::vector<std::pair<std::string, Node>> moved;
  for (auto it = tree_.begin(); it != tree_.end();) {
    if (it->first == *from || inside(it->first, *from)) {
      moved.emplace_back(to + it->first.substr(from->size()), std::move(it->second));
      it = tree_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, n] : moved) {
    if (p == to) {
      n.object.name = name_of(to);
      n.object.parent_id = tree_.at(*into).object.id;
    }
    tree_[p] = std::move(n);
  }
  return ConnectionResult(object_locked(to));
}

ConnectionResult FakeConnection::remove(std::string path, std::string id, bool folder) {
  if (auto code = begin(Call{.op = Op::remove, .path = path, .id = id, .folder = folder})) return failure(*code);
  std::lock_guard lock(mutex_);
  auto item = item_locked(path, id);
  if (!item) return sftp_answers ? bare_failure() : ConnectionResultError(404);
  if (*item == "/") return sftp_answers ? bare_failure() : ConnectionResultError();
  if (sftp_answers &&
      (tree_.at(*item).object.isdir != (folder ? 1 : 0) ||
       std::any_of(tree_.begin(), tree_.end(), [&](const auto& e) { return inside(e.first, *item); }))) {
    return bare_failure();
  }
  erase_tree_locked(*item);
  return ConnectionResultSuccess();
}

std::pair<uint64_t, uint64_t> FakeConnection::get_quota() {
  if (begin(Call{.op = Op::get_quota})) return {0, 0};
  std::lock_guard lock(mutex_);
  uint64_t used = 0;
  for (const auto& [p, n] : tree_) used += n.content.size();
  return {used >= total_bytes ? 0 : total_bytes - used, total_bytes};
}

std::string FakeConnection::root_id() { return root_id_; }
bool FakeConnection::can_rename_folder() { return folder_renames_allowed; }
bool FakeConnection::can_rename() { return renames_allowed; }
int64_t FakeConnection::max_cache_filesize() { return cache_filesize_limit; }
int64_t FakeConnection::max_cache_size() { return cache_size_limit; }

ConnectionResult FakeConnection::stat(std::string path, std::string id, RepoObject& entry) {
  if (auto code = begin(Call{.op = Op::stat, .path = path, .id = id})) return failure(*code);
  std::lock_guard lock(mutex_);
  auto item = item_locked(path, id);
  if (!item) return ConnectionResultError(404);
  entry = object_locked(*item);
  return ConnectionResult(entry);
}

void FakeConnection::erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  erase_tree_locked(root_if_empty(path));
}

void FakeConnection::replace_content(const std::string& path, const std::string& content, int32_t mtime) {
  std::lock_guard lock(mutex_);
  Node& n = tree_.at(root_if_empty(path));
  n.content = content;
  n.object.size = static_cast<int64_t>(content.size());
  n.object.mtime = mtime;
  n.object.etag = new_etag_locked();
}

}  // namespace fakes
