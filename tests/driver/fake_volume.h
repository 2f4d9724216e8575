// A callback table over an in-memory tree, and a fixture that mounts it on the stand-in driver.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/vidoapi/records.h"
#include "driver/vidoapi/vidoapi.h"
#include "platform/kernel/injector.h"
#include "platform/win32_objects.h"

namespace driver_test {

using namespace win32;
using vidoapi::DirEntryInfo;
using vidoapi::DriverCallbackTable;
using vidoapi::FileInfoReply;
using vidoapi::Info;
using vidoapi::Owner;

struct Node {
  bool dir = false;
  std::string data;
};

struct OpenFile {
  std::u16string path;
};
struct HandleState {
  size_t next = 0;      // listing position
  bool streams_done = false;
};

// Calls seen by the table, for assertions.
struct Calls {
  std::atomic<int> mount{0}, unmount{0}, create{0}, open{0}, close{0}, deletes{0}, set_size{0}, set_attributes{0},
      read{0}, write{0}, enumerate{0}, worker_started{0};
  std::atomic<uint32_t> last_attributes{0};
  std::atomic<uint32_t> last_read_chunk{0};
  std::atomic<uint64_t> read_bytes{0};  // asked for, over all reads
  std::atomic<bool> last_had_write_time{false};
};

class FakeFs {
 public:
  FakeFs() { nodes_[u"\\"] = Node{true, ""}; }

  std::mutex mu;
  std::map<std::u16string, Node> nodes_;
  Calls calls;
  int64_t total_sectors = 3, free_sectors = 10;
  std::u16string label = u"Corvaltine";
  DWORD fail_create_with = 0;
  DWORD fail_set_size_with = 0;
  bool short_writes = false;
  // Reads of "\block" wait here until released.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = true;
  int blocked = 0;

  void add(const std::u16string& path, bool dir, std::string data = "") {
    std::lock_guard lock(mu);
    nodes_[path] = Node{dir, std::move(data)};
  }
  bool exists(const std::u16string& path) {
    std::lock_guard lock(mu);
    return nodes_.count(path) != 0;
  }
  std::string content(const std::u16string& path) {
    std::lock_guard lock(mu);
    return nodes_.count(path) ? nodes_[path].data : "";
  }
  std::vector<std::u16string> children(const std::u16string& dir) {
    std::vector<std::u16string> out;
    std::u16string prefix = dir == u"\\" ? dir : dir + u"\\";
    for (const auto& [p, n] : nodes_) {
      if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
          p.find(u'\\', prefix.size()) == std::u16string::npos) {
        out.push_back(p.substr(prefix.size()));
      }
    }
    return out;
  }

  static FakeFs& of(Owner o) { return *static_cast<FakeFs*>(*o); }
  static std::u16string& path_of(Info file) { return static_cast<OpenFile*>(*file)->path; }

  DriverCallbackTable table();
};

inline DWORD fake_mount(Owner o, void* owner) {
  *o = owner;
  FakeFs::of(o).calls.mount++;
  return 0;
}
inline DWORD fake_unmount(Owner o) {
  FakeFs::of(o).calls.unmount++;
  return 0;
}
inline DWORD fake_volume_size(Owner o, int64_t* total, int64_t* free) {
  *total = FakeFs::of(o).total_sectors;
  *free = FakeFs::of(o).free_sectors;
  return 0;
}
inline DWORD fake_get_label(Owner o, WCHAR* label, uint16_t* len) {
  auto& l = FakeFs::of(o).label;
  std::memcpy(label, l.data(), l.size() * 2);
  *len = static_cast<uint16_t>(l.size() * 2);
  return 0;
}
inline DWORD fake_set_label(Owner o, Info, const WCHAR* label, uint32_t len) {
  FakeFs::of(o).label.assign(label, len / 2);
  return 0;
}
inline DWORD fake_volume_id(Owner, uint32_t* id) {
  *id = 0x37373737;
  return 0;
}
inline DWORD fake_create(Owner o, Info file, Info handle, const WCHAR* name, uint32_t bytes, uint32_t, uint32_t attrs,
                         uint16_t) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.create++;
  if (fs.fail_create_with) return fs.fail_create_with;
  std::u16string path(name, bytes / 2);
  {
    std::lock_guard lock(fs.mu);
    if (fs.nodes_.count(path)) return ERROR_FILE_EXISTS;
    fs.nodes_[path] = Node{(attrs & 0x10) != 0, ""};
  }
  if (!*file) *file = new OpenFile{path};
  *handle = new HandleState;
  return 0;
}
inline DWORD fake_open(Owner o, Info file, Info handle, uint32_t, const WCHAR* name, uint32_t bytes, uint32_t,
                       uint32_t, uint16_t, uint32_t) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.open++;
  std::u16string path(name, bytes / 2);
  if (!fs.exists(path)) return ERROR_FILE_NOT_FOUND;
  if (!*file) *file = new OpenFile{path};
  *handle = new HandleState;
  return 0;
}
inline DWORD fake_close(Owner o, Info file, Info handle, uint32_t handle_count, uint32_t del) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.close++;
  delete static_cast<HandleState*>(*handle);
  *handle = nullptr;
  // Deleted while other handles stay open (a POSIX unlink): the content moves to a key outside every
  // folder, where those handles keep it until the last of them closes.
  if (del && handle_count > 1) {
    fs.calls.deletes++;
    std::lock_guard lock(fs.mu);
    std::u16string& path = FakeFs::path_of(file);
    const std::u16string hidden = u"unlinked:" + path;
    fs.nodes_[hidden] = fs.nodes_[path];
    fs.nodes_.erase(path);
    path = hidden;
  }
  if (handle_count == 1) {
    std::lock_guard lock(fs.mu);
    if (del) {
      fs.calls.deletes++;
      fs.nodes_.erase(FakeFs::path_of(file));
    } else if (FakeFs::path_of(file).starts_with(u"unlinked:")) {
      fs.nodes_.erase(FakeFs::path_of(file));
    }
    delete static_cast<OpenFile*>(*file);
    *file = nullptr;
  }
  return 0;
}
inline DWORD fake_enumerate(Owner o, Info dir, Info handle, const WCHAR*, uint32_t, uint32_t wanted, uint32_t,
                            uint32_t space, WCHAR* name, uint32_t* name_bytes, WCHAR*, uint32_t*, DirEntryInfo* info) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.enumerate++;
  auto* st = static_cast<HandleState*>(*handle);
  if (wanted & 0x2) st->next = 0;
  std::lock_guard lock(fs.mu);
  auto kids = fs.children(FakeFs::path_of(dir));
  if (st->next >= kids.size()) return ERROR_NO_MORE_FILES;
  const std::u16string& n = kids[st->next];
  if (n.size() * 2 > space) return ERROR_MORE_DATA;
  std::memcpy(name, n.data(), n.size() * 2);
  *name_bytes = static_cast<uint32_t>(n.size() * 2);
  std::u16string dir_path = FakeFs::path_of(dir);
  const Node& node = fs.nodes_[(dir_path == u"\\" ? dir_path : dir_path + u"\\") + n];
  *info = DirEntryInfo{};
  info->attributes = node.dir ? 0x10 : 0x20;
  info->end_of_file = static_cast<int64_t>(node.data.size());
  ++st->next;
  return 0;
}
inline DWORD fake_set_size(Owner o, Info file, const int64_t*, const int64_t* eof) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.set_size++;
  if (fs.fail_set_size_with) return fs.fail_set_size_with;
  if (eof) {
    std::lock_guard lock(fs.mu);
    fs.nodes_[FakeFs::path_of(file)].data.resize(static_cast<size_t>(*eof));
  }
  return 0;
}
inline DWORD fake_set_attributes(Owner o, Info, Info, const int64_t*, const int64_t*, const int64_t* write,
                                 const int64_t*, uint32_t attrs) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.set_attributes++;
  fs.calls.last_attributes = attrs;
  fs.calls.last_had_write_time = write != nullptr;
  return 0;
}
inline DWORD fake_can_delete(Owner, Info, Info) { return 0; }
inline DWORD fake_rename(Owner o, Info file, Info, const WCHAR* name, uint32_t bytes) {
  FakeFs& fs = FakeFs::of(o);
  std::u16string to(name, bytes / 2);
  std::lock_guard lock(fs.mu);
  auto& from = FakeFs::path_of(file);
  // A file in the way is replaced, as the drive's move does it; a folder is not.
  if (auto in_way = fs.nodes_.find(to); in_way != fs.nodes_.end() && in_way->second.dir) return ERROR_ALREADY_EXISTS;
  fs.nodes_[to] = fs.nodes_[from];
  fs.nodes_.erase(from);
  from = to;
  return 0;
}
inline DWORD fake_read(Owner o, Info file, void* buffer, const int64_t* offset, uint32_t count, uint32_t* done) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.read++;
  fs.calls.last_read_chunk = count;
  fs.calls.read_bytes += count;
  if (FakeFs::path_of(file) == u"\\block") {
    std::unique_lock lock(fs.gate_mu);
    ++fs.blocked;
    fs.gate_cv.notify_all();
    fs.gate_cv.wait(lock, [&] { return fs.gate_open; });
    --fs.blocked;
  }
  std::lock_guard lock(fs.mu);
  const std::string& data = fs.nodes_[FakeFs::path_of(file)].data;
  size_t off = static_cast<size_t>(*offset);
  size_t n = off >= data.size() ? 0 : std::min<size_t>(count, data.size() - off);
  std::memcpy(buffer, data.data() + off, n);
  *done = static_cast<uint32_t>(n);
  return 0;
}
inline DWORD fake_write(Owner o, Info file, const void* buffer, const int64_t* offset, uint32_t count, uint32_t* done) {
  FakeFs& fs = FakeFs::of(o);
  fs.calls.write++;
  std::lock_guard lock(fs.mu);
  std::string& data = fs.nodes_[FakeFs::path_of(file)].data;
  if (fs.short_writes) count = count / 2;
  size_t off = static_cast<size_t>(*offset);
  if (data.size() < off + count) data.resize(off + count);
  std::memcpy(data.data() + off, buffer, count);
  *done = count;
  return 0;
}
inline DWORD fake_file_info(Owner o, const WCHAR* path, uint32_t bytes, FileInfoReply* reply, WCHAR*, uint16_t*,
                            WCHAR* name, uint16_t* name_bytes) {
  FakeFs& fs = FakeFs::of(o);
  std::u16string p(path, bytes / 2);
  std::lock_guard lock(fs.mu);
  auto it = fs.nodes_.find(p);
  if (it == fs.nodes_.end()) return ERROR_FILE_NOT_FOUND;
  reply->attributes = it->second.dir ? 0x10 : 0x20;
  reply->end_of_file = static_cast<int64_t>(it->second.data.size());
  if (name) {
    std::u16string leaf = p.substr(p.rfind(u'\\') + 1);
    std::memcpy(name, leaf.data(), leaf.size() * 2);
    *name_bytes = static_cast<uint16_t>(leaf.size() * 2);
  }
  return 0;
}
inline DWORD fake_is_empty(Owner o, Info dir, const WCHAR*, const WCHAR*) {
  FakeFs& fs = FakeFs::of(o);
  std::lock_guard lock(fs.mu);
  return fs.children(FakeFs::path_of(dir)).empty() ? 0 : ERROR_DIR_NOT_EMPTY;
}
inline DWORD fake_streams(Owner, Info, Info handle, WCHAR* name, uint32_t space, uint32_t* name_bytes, int64_t* size,
                          int64_t* alloc) {
  auto* st = static_cast<HandleState*>(*handle);
  if (st->streams_done) return ERROR_NO_MORE_FILES;
  std::u16string n = u":com.corvaltine.objectID:$DATA";
  if (n.size() * 2 > space) return ERROR_MORE_DATA;
  std::memcpy(name, n.data(), n.size() * 2);
  *name_bytes = static_cast<uint32_t>(n.size() * 2);
  *size = 100;
  *alloc = 104;
  st->streams_done = true;
  return 0;
}
inline DWORD fake_cleanup(Owner, Info, Info, uint32_t) { return 0; }
inline DWORD fake_quota_query(Owner, int64_t* threshold, int64_t* limit, uint32_t* flags) {
  *threshold = 1000;
  *limit = 2000;
  *flags = 7;
  return 0;
}
inline DWORD fake_quota_set(Owner, int64_t, int64_t, uint32_t) { return 0; }
inline DWORD fake_worker_started(Owner o) {
  if (*o) FakeFs::of(o).calls.worker_started++;
  return 0;
}

// The table this system's class layer fills: options 0x28, named streams and cleanup present.
inline DriverCallbackTable FakeFs::table() {
  DriverCallbackTable t{};
  t.size = 320;
  t.options = 0x28;
  t.mount = fake_mount;
  t.unmount = fake_unmount;
  t.get_volume_size = fake_volume_size;
  t.get_volume_label = fake_get_label;
  t.set_volume_label = fake_set_label;
  t.get_volume_id = fake_volume_id;
  t.create_file = fake_create;
  t.open_file = fake_open;
  t.cleanup_file = fake_cleanup;
  t.close_file = fake_close;
  t.enumerate_directory = fake_enumerate;
  t.set_file_size = fake_set_size;
  t.set_file_attributes = fake_set_attributes;
  t.can_file_be_deleted = fake_can_delete;
  t.rename_or_move_file = fake_rename;
  t.read_file_data = fake_read;
  t.write_file_data = fake_write;
  t.get_file_info = fake_file_info;
  t.is_directory_empty = fake_is_empty;
  t.enumerate_named_streams = fake_streams;
  t.query_volume_quota_control = fake_quota_query;
  t.set_volume_quota_control = fake_quota_set;
  t.worker_started = fake_worker_started;
  return t;
}

// Installs the stand-in driver, initialises the library, creates a storage and mounts FakeFs on it.
class MountedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    set_processor_count(2);  // 4 workers at start, at most 8
    kernel::Driver::instance().set_installed(true);
    ASSERT_TRUE(vidoapi::Initialize("Corvaltine5")) << GetLastError();
    ASSERT_TRUE(vidoapi::CreateStorage(0, 16, 512, nullptr, &id)) << GetLastError();
    table = fs.table();
    customise(table);
    ASSERT_TRUE(vidoapi::MountVolume(id, &table, 1, 0, 0, 50000, 260, 32767, 4, u"QORM", &fs)) << GetLastError();
    injector = std::make_unique<kernel::Injector>(id);
    ASSERT_TRUE(injector->attached());
  }
  void TearDown() override {
    injector.reset();
    if (mounted) {
      EXPECT_TRUE(vidoapi::UnmountStorage(id, TRUE)) << GetLastError();
      EXPECT_TRUE(vidoapi::DeleteStorage(id)) << GetLastError();
    }
    set_processor_count(0);
  }
  virtual void customise(DriverCallbackTable&) {}
  kernel::FileSystem& kfs() { return injector->fs(); }

  FakeFs fs;
  DriverCallbackTable table{};
  uint32_t id = 0;
  bool mounted = true;
  std::unique_ptr<kernel::Injector> injector;
};

}  // namespace driver_test
