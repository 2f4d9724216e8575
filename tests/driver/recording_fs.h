// A recording `fs_operations` over an in-memory tree: every call is logged as "op path", and any entry
// can be made to fail with a chosen -errno for a chosen path.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fs_operations.h"

namespace driver_test {

class RecordingFs {
 public:
  struct Node {
    bool dir = false;
    std::string data;
    mode_t perm = 0755;
    time_t atime = 1000, mtime = 2000;
  };

  RecordingFs() {
    instance_ = this;
    nodes["/"] = Node{true, "", 0755};
    ops.getattr = getattr;
    ops.mkdir = mkdir;
    ops.unlink = unlink;
    ops.rmdir = rmdir;
    ops.rename = rename;
    ops.open = open;
    ops.read = read;
    ops.write = write;
    ops.statfs = statfs;
    ops.release = release;
    ops.opendir = opendir;
    ops.readdir = readdir;
    ops.releasedir = releasedir;
    ops.init = init;
    ops.create = create;
    ops.ftruncate = ftruncate;
    ops.utimens = utimens;
  }
  ~RecordingFs() { instance_ = nullptr; }

  fs::fuse_operations ops{};
  std::mutex mu;
  std::map<std::string, Node> nodes;
  std::vector<std::string> calls;
  std::map<std::string, int> failures;  // "op path" -> -errno
  int open_dir_handles = 0;
  uint64_t next_fh = 100;
  bool init_called = false;
  std::condition_variable init_cv;
  struct timespec last_times[2] = {};

  void add(const std::string& path, bool dir, std::string data = "", mode_t perm = 0755) {
    std::lock_guard lock(mu);
    nodes[path] = Node{dir, std::move(data), perm};
  }
  bool exists(const std::string& path) {
    std::lock_guard lock(mu);
    return nodes.count(path) != 0;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mu);
    auto out = std::move(calls);
    calls.clear();
    return out;
  }
  bool called(const std::string& call) {
    std::lock_guard lock(mu);
    for (auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

 private:
  static RecordingFs& self() { return *instance_; }
  // Records the call; returns the injected failure or 0.
  static int enter(const char* op, const std::string& path) {
    const std::string call = std::string(op) + " " + path;
    self().calls.push_back(call);
    auto it = self().failures.find(call);
    return it == self().failures.end() ? 0 : it->second;
  }
  static Node* find(const std::string& path) {
    auto it = self().nodes.find(path);
    return it == self().nodes.end() ? nullptr : &it->second;
  }
  static std::string parent(const std::string& path) {
    auto s = path.rfind('/');
    return s == 0 ? "/" : path.substr(0, s);
  }
  static void fill(const Node& n, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = static_cast<mode_t>((n.dir ? S_IFDIR : S_IFREG) | n.perm);
    st->st_size = static_cast<off_t>(n.data.size());
    st->st_atime = n.atime;
    st->st_mtime = n.mtime;
    st->st_ctime = n.mtime;
  }

  static int getattr(const char* p, struct stat* st) {
    std::lock_guard lock(self().mu);
    if (int r = enter("getattr", p)) return r;
    Node* n = find(p);
    if (n == nullptr) return -ENOENT;
    fill(*n, st);
    return 0;
  }
  static int mkdir(const char* p, mode_t) {
    std::lock_guard lock(self().mu);
    if (int r = enter("mkdir", p)) return r;
    if (find(p)) return -EEXIST;
    self().nodes[p] = Node{true, "", 0755};
    return 0;
  }
  static int create(const char* p, mode_t, fs::fuse_file_info* fi) {
    std::lock_guard lock(self().mu);
    if (int r = enter("create", p)) return r;
    if (!find(parent(p))) return -ENOENT;
    if (find(p)) return -EEXIST;  // as the working copy does: a create never replaces a file
    self().nodes[p] = Node{false, "", 0755};
    fi->fh = self().next_fh++;
    return 0;
  }
  static int unlink(const char* p) {
    std::lock_guard lock(self().mu);
    if (int r = enter("unlink", p)) return r;
    return self().nodes.erase(p) ? 0 : -ENOENT;
  }
  static int rmdir(const char* p) {
    std::lock_guard lock(self().mu);
    if (int r = enter("rmdir", p)) return r;
    const std::string prefix = std::string(p) + "/";
    for (auto& [k, v] : self().nodes) {
      if (k.rfind(prefix, 0) == 0) return -ENOTEMPTY;
    }
    return self().nodes.erase(p) ? 0 : -ENOENT;
  }
  static int rename(const char* from, const char* to) {
    std::lock_guard lock(self().mu);
    if (int r = enter("rename", std::string(from) + " " + to)) return r;
    Node* n = find(from);
    if (n == nullptr) return -ENOENT;
    Node copy = *n;
    self().nodes.erase(from);
    self().nodes[to] = copy;
    return 0;
  }
  static int open(const char* p, fs::fuse_file_info* fi) {
    std::lock_guard lock(self().mu);
    if (int r = enter("open", p)) return r;
    if (!find(p)) return -ENOENT;
    fi->fh = self().next_fh++;
    return 0;
  }
  static int read(const char* p, char* buf, size_t size, off_t off, fs::fuse_file_info*) {
    std::lock_guard lock(self().mu);
    if (int r = enter("read", p)) return r;
    Node* n = find(p);
    if (n == nullptr) return -ENOENT;
    if (static_cast<size_t>(off) >= n->data.size()) return 0;
    size_t k = std::min(size, n->data.size() - static_cast<size_t>(off));
    std::memcpy(buf, n->data.data() + off, k);
    return static_cast<int>(k);
  }
  static int write(const char* p, const char* buf, size_t size, off_t off, fs::fuse_file_info*) {
    std::lock_guard lock(self().mu);
    if (int r = enter("write", p)) return r;
    Node* n = find(p);
    if (n == nullptr) return -ENOENT;
    if (n->data.size() < static_cast<size_t>(off) + size) n->data.resize(static_cast<size_t>(off) + size);
    std::memcpy(n->data.data() + off, buf, size);
    return static_cast<int>(size);
  }
  static int statfs(const char* p, struct statvfs* st) {
    std::lock_guard lock(self().mu);
    if (int r = enter("statfs", p)) return r;
    std::memset(st, 0, sizeof *st);
    st->f_frsize = 4096;
    st->f_blocks = 1000;
    st->f_bfree = 250;
    st->f_fsid = 0x1234567800ABCDEFull;
    return 0;
  }
  static int release(const char* p, fs::fuse_file_info*) {
    std::lock_guard lock(self().mu);
    enter("release", p);
    return 0;
  }
  static int opendir(const char* p, fs::fuse_file_info* fi) {
    std::lock_guard lock(self().mu);
    if (int r = enter("opendir", p)) return r;
    fi->fh = self().next_fh++;
    ++self().open_dir_handles;
    return 0;
  }
  static int readdir(const char* p, void* buf, fs::fuse_fill_dir_t filler, off_t off, fs::fuse_file_info*) {
    std::vector<std::pair<std::string, struct stat>> entries;
    {
      std::lock_guard lock(self().mu);
      if (int r = enter("readdir", p)) return r;
      if (off != 0) return 0;
      const std::string dir = p;
      const std::string prefix = dir == "/" ? "/" : dir + "/";
      for (auto& [k, v] : self().nodes) {
        if (k.size() > prefix.size() && k.rfind(prefix, 0) == 0 && k.find('/', prefix.size()) == std::string::npos) {
          struct stat st;
          fill(v, &st);
          entries.emplace_back(k.substr(prefix.size()), st);
        }
      }
    }
    for (auto& [name, st] : entries) {
      if (filler(buf, name.c_str(), &st, 0) != 0) break;
    }
    return 0;
  }
  static int releasedir(const char* p, fs::fuse_file_info* fi) {
    std::lock_guard lock(self().mu);
    enter("releasedir", p);
    if (fi->fh != 0) --self().open_dir_handles;
    fi->fh = 0;
    return 0;
  }
  static void* init(fs::fuse_conn_info*) {
    std::lock_guard lock(self().mu);
    self().init_called = true;
    self().init_cv.notify_all();
    return nullptr;
  }
  static int ftruncate(const char* p, off_t size, fs::fuse_file_info*) {
    std::lock_guard lock(self().mu);
    if (int r = enter("ftruncate", p)) return r;
    Node* n = find(p);
    if (n == nullptr) return -ENOENT;
    n->data.resize(static_cast<size_t>(size));
    return 0;
  }
  static int utimens(const char* p, const struct timespec tv[2]) {
    std::lock_guard lock(self().mu);
    if (int r = enter("utimens", p)) return r;
    self().last_times[0] = tv[0];
    self().last_times[1] = tv[1];
    Node* n = find(p);
    if (n == nullptr) return -ENOENT;
    n->atime = tv[0].tv_sec;
    n->mtime = tv[1].tv_sec;
    return 0;
  }

  static inline RecordingFs* instance_ = nullptr;
};

}  // namespace driver_test
