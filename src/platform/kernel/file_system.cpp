#include "platform/kernel/file_system.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "platform/kernel/memory_cache.h"

namespace kernel {

using namespace win32;

namespace {

// Open and close sequences of one path run one at a time, so that a file never gets two records in the
// library; those of different paths run side by side (a path always maps to the same lock).
std::mutex& open_lock(const std::u16string& path) {
  static std::mutex locks[64];
  return locks[std::hash<std::u16string>{}(path) % 64];
}

bool refused_char(char16_t c) {
  return c < 0x20 || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
         c == u'|';
}

std::u16string parent_of(const std::u16string& path, std::u16string* name) {
  size_t pos = path.rfind(u'\\');
  *name = path.substr(pos + 1);
  return pos == 0 ? u"\\" : path.substr(0, pos);
}

FileInfo parse_info(const uint8_t* b) {
  FileInfo i;
  i.creation_time = load<int64_t>(b, 0);
  i.last_access_time = load<int64_t>(b, 8);
  i.last_write_time = load<int64_t>(b, 16);
  i.change_time = load<int64_t>(b, 24);
  i.size = load<int64_t>(b, 32);
  i.allocation_size = load<int64_t>(b, 40);
  i.file_id = load<int64_t>(b, 48);
  i.attributes = load<uint32_t>(b, 56);
  i.links = load<uint32_t>(b, 60);
  return i;
}

// Keeps the memory cache (cache mode 2) from holding bytes of `paths` while a request changes them:
// dropped at the start, and again at the end for what a read brought meanwhile. With `below`, what lies
// under a folder path goes too.
class Change {
 public:
  Change(const std::shared_ptr<Volume>& volume, std::vector<std::u16string> paths, bool below = false)
      : cache_(paths.empty() ? nullptr : volume->memory_cache()), paths_(std::move(paths)), below_(below) {
    if (!cache_) return;
    for (const auto& p : paths_) {
      if (below_) cache_->drop_below(p);
      cache_->begin_change(p);
    }
  }
  ~Change() {
    if (!cache_) return;
    for (const auto& p : paths_) {
      cache_->end_change(p);
      if (below_) cache_->drop_below(p);
    }
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  std::shared_ptr<MemoryCache> cache_;
  std::vector<std::u16string> paths_;
  bool below_;
};

}  // namespace

void FileSystem::lock_paths(const std::shared_ptr<Fcb>& fcb, const std::u16string& also,
                            std::unique_lock<std::mutex>& table, std::unique_lock<std::mutex> (&held)[2]) {
  while (true) {
    std::mutex* first = &open_lock(fcb->path);
    std::mutex* second = also.empty() ? first : &open_lock(also);
    if (second < first) std::swap(first, second);  // one order for every thread that takes two
    table.unlock();
    held[0] = std::unique_lock(*first);
    if (second != first) held[1] = std::unique_lock(*second);
    table.lock();
    std::mutex* now = &open_lock(fcb->path);
    if (now == first || now == second) return;
    held[1] = {};
    held[0] = {};
  }
}

std::u16string FileSystem::path_of(const std::shared_ptr<Ccb>& c) const {
  std::lock_guard lock(mu_);
  return c->fcb->path;
}

FileSystem::FileSystem(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}
FileSystem::~FileSystem() = default;

std::u16string FileSystem::to_driver_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return u"";
  std::u16string wide = to_utf16(path);
  if (wide.find(u'\xFFFD') != std::u16string::npos && path.find("\xEF\xBF\xBD") == std::string::npos) return u"";
  if (wide == u"/") return u"\\";
  std::u16string out;
  size_t start = 1;
  while (start <= wide.size()) {
    size_t end = wide.find(u'/', start);
    if (end == std::u16string::npos) end = wide.size();
    std::u16string part = wide.substr(start, end - start);
    if (part.empty() || part.size() > 255 || part == u"." || part == u"..") return u"";
    if (std::any_of(part.begin(), part.end(), refused_char)) return u"";
    out += u"\\" + part;
    start = end + 1;
  }
  if (out.size() > 32767) return u"";
  return out;
}

std::shared_ptr<Request> FileSystem::request(uint16_t type, uint16_t sub_kind, const Identity& who) {
  auto r = std::make_shared<Request>();
  r->set<uint16_t>(0, type);
  r->set<uint16_t>(2, sub_kind);
  r->who = who;
  return r;
}

void FileSystem::add_in_flight(Ccb& on, int delta) {
  std::lock_guard lock(on.flight_mu);
  on.in_flight += delta;
  if (on.in_flight == 0) on.idle.notify_all();
}

void FileSystem::count_in_flight(const std::shared_ptr<Ccb>& on, Request& r) {
  add_in_flight(*on, 1);
  // Released with the request: after a time-out that is when the worker still serving it completes.
  r.keep_alive.push_back(std::shared_ptr<void>(nullptr, [on](void*) { add_in_flight(*on, -1); }));
}

DWORD FileSystem::call(const std::shared_ptr<Request>& r, const std::shared_ptr<Ccb>& on) {
  if (on) count_in_flight(on, *r);
  // Without a deadline this thread waits for the answer anyway: it serves the request itself.
  return timeout_ ? volume_->call(r, timeout_) : volume_->call_here(r);
}

bool FileSystem::hold(Handle handle, Request& r) {
  auto c = handle_of(handle);
  if (!c) return false;
  count_in_flight(c, r);
  return true;
}

std::shared_ptr<FileSystem::Ccb> FileSystem::handle_of(Handle h) const {
  std::lock_guard lock(mu_);
  if (auto it = handles_.find(h); it != handles_.end()) return it->second;
  auto lent = lent_.find(h);
  return lent == lent_.end() ? nullptr : lent->second.first;
}

bool FileSystem::records_of(Handle h, uint64_t* file_record, uint64_t* handle_record) const {
  auto c = handle_of(h);
  if (!c) return false;
  *file_record = c->fcb->file_record;
  *handle_record = c->handle_record;
  return true;
}

size_t FileSystem::open_files() const {
  std::lock_guard lock(mu_);
  return fcbs_.size();
}

bool FileSystem::in_use(const std::string& path, bool below, bool* delete_pending) const {
  std::u16string p = to_driver_path(path);
  if (p.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = fcbs_.find(p);
  if (delete_pending) *delete_pending = it != fcbs_.end() && it->second->delete_pending;
  if (!below) return it != fcbs_.end();
  std::u16string prefix = p == u"\\" ? p : p + u"\\";
  auto next = fcbs_.lower_bound(prefix);
  return next != fcbs_.end() && next->first.compare(0, prefix.size(), prefix) == 0;
}

DWORD FileSystem::query(const std::u16string& path, FileInfo* info, const Identity& who) {
  {
    std::lock_guard lock(mu_);
    auto it = fcbs_.find(path);
    if (it != fcbs_.end() && it->second->delete_pending) return ERROR_FILE_NOT_FOUND;  // the name is gone
  }
  std::u16string name;
  // The root is asked for as itself, with no name.
  std::u16string dir = path == u"\\" ? path : parent_of(path, &name);
  auto r = request(8, 0, who);
  std::u16string dir_z = dir + u'\0';
  r->attach(80, dir_z.data(), dir_z.size() * 2);
  r->set<uint16_t>(76, static_cast<uint16_t>(dir_z.size() * 2));
  r->attach(64, name.data(), name.size() * 2);
  r->set<uint16_t>(24, static_cast<uint16_t>(name.size() * 2));
  uint8_t* reply = r->attach(48, kFileInfoReplySize);
  r->set<uint16_t>(26, 2);
  r->attach(96, 512);
  DWORD rc = call(r);
  if (rc != 0) return rc;
  FileInfo answered = parse_info(reply);
  if (auto cache = volume_->memory_cache(); cache && !answered.is_directory()) {
    cache->observe(path, answered.size, answered.last_write_time);
  }
  if (info) *info = answered;
  return rc;
}

DWORD FileSystem::lookup(const std::string& path, FileInfo* info, const Identity& who) {
  std::u16string p = to_driver_path(path);
  if (p.empty()) return ERROR_INVALID_NAME;
  return query(p, info, who);
}

DWORD FileSystem::open(const std::string& path, Disposition disposition, uint32_t access, uint32_t attributes,
                       uint32_t create_options, Handle* handle, const Identity& who) {
  std::u16string p = to_driver_path(path);
  if (p.empty()) return ERROR_INVALID_NAME;
  bool created = false;
  return open_path(p, disposition, access, attributes, create_options, handle, who, false, &created);
}

DWORD FileSystem::create(const std::string& path, Disposition disposition, uint32_t access, uint32_t attributes,
                         Handle* handle, const Identity& who, bool* created) {
  std::u16string p = to_driver_path(path);
  if (p.empty()) return ERROR_INVALID_NAME;
  *created = false;
  DWORD rc = open_path(p, disposition, access, attributes, 0, handle, who, true, created);
  // Refused as a new file: it may have come into being since the caller looked.
  if (rc != 0) rc = open_path(p, disposition, access, attributes, 0, handle, who, false, created);
  return rc;
}

DWORD FileSystem::open_path(const std::u16string& p, Disposition disposition, uint32_t access, uint32_t attributes,
                            uint32_t create_options, Handle* handle, const Identity& who, bool assume_absent,
                            bool* created) {
  std::lock_guard serial(open_lock(p));
  std::shared_ptr<Fcb> fcb;
  {
    std::lock_guard lock(mu_);
    auto it = fcbs_.find(p);
    if (it != fcbs_.end()) fcb = it->second;
  }
  if (fcb && fcb->delete_pending) return ERROR_ACCESS_DENIED;
  FileInfo existing;
  bool exists = fcb != nullptr;
  if (!exists) {
    DWORD q = assume_absent ? ERROR_FILE_NOT_FOUND : query(p, &existing, who);
    if (q == 0) exists = true;
    else if (q != ERROR_FILE_NOT_FOUND && q != ERROR_PATH_NOT_FOUND) return q;
  } else {
    existing.size = fcb->size;
    existing.attributes = fcb->directory ? kAttributeDirectory : 0;
  }
  uint16_t sent = disposition;
  switch (disposition) {
    case kCreate: if (exists) return ERROR_FILE_EXISTS; break;
    case kOpen:
    case kOverwrite: if (!exists) return ERROR_FILE_NOT_FOUND; break;
    case kOpenIf: sent = exists ? kOpen : kCreate; break;
    case kSupersede:
    case kOverwriteIf: sent = exists ? disposition : kCreate; break;
  }
  if (exists && sent != kCreate && (create_options & kDirectoryFile) && !existing.is_directory()) {
    return ERROR_PATH_NOT_FOUND;
  }
  // The library knows a directory only from its attribute, on every open of it.
  if (exists && sent != kCreate && existing.is_directory()) attributes |= kAttributeDirectory;
  auto r = request(1, 2, who);
  std::u16string name_z = p + u'\0';
  r->set<uint32_t>(4, 3);
  r->set<uint64_t>(8, fcb ? fcb->file_record : 0);
  r->set<uint32_t>(16, create_options);
  r->set<uint32_t>(20, access);
  r->set<uint16_t>(24, 7);
  r->set<uint16_t>(26, sent);
  r->set<uint16_t>(28, static_cast<uint16_t>(attributes));
  r->attach(48, name_z.data(), name_z.size() * 2);
  r->set<uint32_t>(44, static_cast<uint32_t>(name_z.size() * 2));
  r->set<uint32_t>(80, who.pid);
  r->set<uint32_t>(84, who.tid);
  // A create or an overwrite gives the name new contents.
  Change change(volume_, sent != kOpen ? std::vector<std::u16string>{p} : std::vector<std::u16string>{});
  DWORD rc = call(r);
  if (rc != 0) return rc;
  if (!fcb && sent == kOpen && !existing.is_directory()) {
    // The library may learn at the open that the file changed (another client of a remote store
    // replaced it): its size after the open is the one reads go by.
    FileInfo opened;
    if (query(p, &opened, who) == 0) existing.size = opened.size;
  }
  std::lock_guard lock(mu_);
  if (!fcb) {
    fcb = std::make_shared<Fcb>();
    fcb->path = p;
    fcb->file_record = r->get<uint64_t>(8);
    fcb->directory = sent == kCreate ? (attributes & kAttributeDirectory) != 0 : existing.is_directory();
    fcb->size = (sent == kCreate || sent == kOverwrite || sent == kOverwriteIf || sent == kSupersede) ? 0 : existing.size;
    fcbs_[p] = fcb;
  } else if (sent != kOpen) {
    fcb->size = 0;
  }
  *created = sent == kCreate;
  ++fcb->handles;
  ++volume_->open_handles;
  *handle = next_handle_++;
  fcb->open.push_back(*handle);
  auto ccb = std::make_shared<Ccb>();
  ccb->fcb = fcb;
  ccb->handle_record = r->get<uint64_t>(16);
  handles_[*handle] = std::move(ccb);
  return 0;
}

DWORD FileSystem::close(Handle handle) {
  std::shared_ptr<Ccb> c;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return ERROR_INVALID_HANDLE;
    c = std::move(it->second);
    handles_.erase(it);
    std::erase(c->fcb->open, handle);
  }
  // No new request can name the handle now. One that timed out may still be served by a worker, with
  // the library's records for the file: the close frees them, so it waits for that request to finish.
  // Nothing is held meanwhile, so other opens and closes go on. A closed volume sends nothing on.
  // flight_mu is taken last: a worker may release the request under the volume lock.
  const bool volume_closed = volume_->closed();
  {
    std::unique_lock lock(c->flight_mu);
    if (c->in_flight > 0 && !volume_closed) {
      ++closes_waiting_;
      c->idle.wait(lock, [&] { return c->in_flight == 0; });
      --closes_waiting_;
    }
  }
  std::unique_lock<std::mutex> serial[2];
  bool last;
  bool written;
  {
    std::unique_lock lock(mu_);
    lock_paths(c->fcb, {}, lock, serial);
    last = --c->fcb->handles == 0;
    // An unlinked file's path may hold another file's record by now.
    if (auto it = fcbs_.find(c->fcb->path); last && it != fcbs_.end() && it->second == c->fcb) fcbs_.erase(it);
    written = c->written;
    --volume_->open_handles;
  }
  auto cleanup = request(19, 2, current_identity());
  cleanup->set<uint64_t>(8, c->fcb->file_record);
  cleanup->set<uint64_t>(16, c->handle_record);
  call(cleanup);
  auto r = request(2, 2, current_identity());
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  r->set<int64_t>(24, -1);
  uint8_t flags = written ? 0x1 : 0;
  if ((last && c->fcb->delete_pending) || c->delete_now) flags = 0x8;
  r->set<uint8_t>(32, flags);
  return call(r);
}

DWORD FileSystem::read(Handle handle, int64_t offset, void* buffer, uint32_t count, uint32_t* done) {
  *done = 0;
  return read(handle, offset, count, [&](DWORD, const uint8_t* data, uint32_t got) {
    if (got > 0) std::memcpy(buffer, data, got);
    *done = got;
  });
}

DWORD FileSystem::read(Handle handle, int64_t offset, uint32_t count, const Delivery& deliver) {
  auto refuse = [&](DWORD rc) {
    deliver(rc, nullptr, 0);
    return rc;
  };
  auto c = handle_of(handle);
  if (!c) return refuse(ERROR_INVALID_HANDLE);
  if (c->fcb->directory) return refuse(ERROR_ACCESS_DENIED);
  int64_t size;
  {
    std::lock_guard lock(mu_);
    size = c->fcb->size;
  }
  if (offset >= size || count == 0) return refuse(0);  // nothing past the end of the file
  count = static_cast<uint32_t>(std::min<int64_t>(count, size - offset));
  auto cache = volume_->memory_cache();
  std::u16string path;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    // An unlinked file's path names another file, or none: its bytes stay out of the path-keyed cache.
    if (c->fcb->unlinked) cache.reset();
  }
  if (cache) {
    {
      std::lock_guard lock(mu_);
      path = c->fcb->path;
    }
    std::unique_ptr<uint8_t[]> held(new uint8_t[count]);
    if (cache->read(path, offset, count, held.get())) {
      deliver(0, held.get(), count);
      return 0;
    }
    ticket = cache->ticket(path);
  }
  auto r = request(6, 0, current_identity());
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  r->set<int64_t>(24, offset);
  r->set<uint32_t>(32, count);
  // Only the bytes the library reports are ever read from it.
  const uint8_t* data = r->attach(48, count, false);
  DWORD rc = call(r, c);
  const bool answered = rc == 0 || rc == ERROR_GEN_FAILURE;  // a short read counts its bytes
  const uint32_t got = answered ? std::min(r->get<uint32_t>(44), count) : 0;
  if (cache && rc == 0) cache->fill(path, ticket, offset, data, got);
  deliver(rc, answered ? data : nullptr, got);
  return rc;
}

DWORD FileSystem::write(Handle handle, int64_t offset, const void* data, uint32_t count, uint32_t* done) {
  *done = 0;
  auto c = handle_of(handle);
  if (!c) return ERROR_INVALID_HANDLE;
  if (c->fcb->directory) return ERROR_ACCESS_DENIED;
  auto r = request(7, 0, current_identity());
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  r->set<int64_t>(24, offset);
  r->set<uint32_t>(32, count);
  // Without a deadline the call returns only once no worker holds the request: the caller's bytes serve.
  if (timeout_) r->attach(48, data, count);
  else r->point(48, data);
  Change change(volume_, {path_of(c)});
  DWORD rc = call(r, c);
  uint32_t wrote = std::min(r->get<uint32_t>(8), count);
  *done = wrote;
  std::lock_guard lock(mu_);
  if (wrote > 0) {
    c->fcb->size = std::max(c->fcb->size, offset + wrote);
    c->written = true;
  }
  return rc;
}

DWORD FileSystem::list(Handle directory, std::vector<DirEntry>* entries, const std::u16string& mask) {
  entries->clear();
  auto c = handle_of(directory);
  if (!c) return ERROR_INVALID_HANDLE;
  {
    // A removed folder has nothing in it; its old path may name a new one.
    std::lock_guard lock(mu_);
    if (c->fcb->unlinked) return 0;
  }
  std::u16string name;  // one buffer for every entry's name
  for (bool first = true;; first = false) {
    auto r = request(5, 0, current_identity());
    r->set<uint32_t>(4, 2);
    r->set<uint64_t>(8, c->handle_record);
    r->set<uint32_t>(24, 1);
    r->set<uint32_t>(28, first ? 1 : 0);
    // Large enough for a few thousand entries, so that a big folder is listed in a few requests.
    constexpr uint32_t kSize = 256 * 1024;
    const uint8_t* out = r->attach(48, kSize, false);  // read only as far as the library filled it
    r->set<uint32_t>(44, kSize);
    if (first) {
      r->attach(64, mask.data(), mask.size() * 2);
      r->set<uint32_t>(60, static_cast<uint32_t>(mask.size() * 2));
    }
    DWORD rc = call(r, c);
    if (rc == ERROR_NO_MORE_FILES || (rc == ERROR_FILE_NOT_FOUND && first)) return 0;
    if (rc != 0) return rc;
    uint32_t filled = r->get<uint32_t>(44);
    uint32_t pos = 0;
    // Room for as many entries as the answer can hold (a record and a short name each), growing as a
    // vector grows: a big folder's entries are not moved at every answer.
    if (const size_t most = entries->size() + filled / 80; most > entries->capacity()) {
      entries->reserve(std::max(most, 2 * entries->capacity()));
    }
    while (filled > 0 && pos + 64 <= filled) {
      DirEntry e;
      e.info.creation_time = load<int64_t>(out, pos + 8);
      e.info.last_access_time = load<int64_t>(out, pos + 16);
      e.info.last_write_time = load<int64_t>(out, pos + 24);
      e.info.change_time = load<int64_t>(out, pos + 32);
      e.info.size = load<int64_t>(out, pos + 40);
      e.info.allocation_size = load<int64_t>(out, pos + 48);
      e.info.attributes = load<uint32_t>(out, pos + 56);
      uint32_t name_bytes = load<uint32_t>(out, pos + 60);
      name.resize(name_bytes / 2);
      std::memcpy(name.data(), out + pos + 64, name.size() * 2);
      e.name = to_utf8(name);
      entries->push_back(std::move(e));
      uint32_t next = load<uint32_t>(out, pos);
      if (next == 0) break;
      pos += next;
    }
    if (filled == 0) return 0;
  }
}

DWORD FileSystem::set_end_of_file(Handle handle, int64_t size) {
  auto c = handle_of(handle);
  if (!c) return ERROR_INVALID_HANDLE;
  auto r = request(10, 0, current_identity());
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  r->set<int64_t>(24, size);
  r->set<int64_t>(32, -1);
  Change change(volume_, {path_of(c)});
  DWORD rc = call(r, c);
  if (rc == 0) {
    std::lock_guard lock(mu_);
    c->fcb->size = size;
  }
  return rc;
}

DWORD FileSystem::set_times(Handle handle, int64_t last_access, int64_t last_write, uint32_t attributes) {
  auto c = handle_of(handle);
  if (!c) return ERROR_INVALID_HANDLE;
  auto r = request(9, 0, current_identity());
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  uint8_t* info = r->attach(48, 40);
  store<int64_t>(info, 8, last_access);
  store<int64_t>(info, 16, last_write);
  store<uint32_t>(info, 32, attributes);
  return call(r, c);
}

DWORD FileSystem::rename(Handle handle, const std::string& new_path) {
  std::u16string p = to_driver_path(new_path);
  if (p.empty()) return ERROR_INVALID_NAME;
  auto c = handle_of(handle);
  if (!c) return ERROR_INVALID_HANDLE;
  auto r = request(11, 0, current_identity());
  std::u16string name_z = p + u'\0';
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  r->attach(48, name_z.data(), name_z.size() * 2);
  r->set<uint32_t>(44, static_cast<uint32_t>(name_z.size() * 2));
  // Opens and closes of the file run under its path's lock. The library closes and reopens the file's
  // handles around the rename: no open or close of it, under the old name or the new, may run meanwhile.
  std::unique_lock<std::mutex> serial[2];
  {
    std::unique_lock lock(mu_);
    lock_paths(c->fcb, p, lock, serial);
  }
  // The old name goes, the new one may replace a file; a folder takes what is below it along.
  Change change(volume_, {path_of(c), p}, true);
  DWORD rc = call(r, c);
  if (rc == 0) {
    std::lock_guard lock(mu_);
    fcbs_.erase(c->fcb->path);
    c->fcb->path = p;
    fcbs_[p] = c->fcb;
  }
  return rc;
}

DWORD FileSystem::remove(const std::string& path, const Identity& who) {
  Handle h = 0;
  DWORD rc = open(path, kOpen, kDeleteAccess, 0, 0, &h, who);
  if (rc != 0) return rc;
  auto c = handle_of(h);
  if (c->fcb->directory) {
    std::u16string name;
    auto r = request(8, 0, who);
    std::u16string dir_z = c->fcb->path + u'\0';
    r->set<uint64_t>(8, c->fcb->file_record);
    r->attach(80, dir_z.data(), dir_z.size() * 2);
    r->set<uint16_t>(76, static_cast<uint16_t>(dir_z.size() * 2));
    r->attach(64, u"*", 2);
    r->set<uint16_t>(24, 2);
    r->attach(48, kFileInfoReplySize);
    DWORD probe = call(r, c);
    r.reset();  // in flight on the handle until released: the close would wait for it
    if (probe != ERROR_FILE_NOT_FOUND) {
      close(h);
      return probe == 0 ? ERROR_DIR_NOT_EMPTY : probe;
    }
  }
  auto r = request(12, 0, who);
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  Change change(volume_, {path_of(c)}, true);
  rc = call(r, c);
  r.reset();
  if (rc == 0) {
    std::lock_guard lock(mu_);
    if (unlink_at_once_ && c->fcb->handles > 1) {
      // The other handles keep the record of the file or folder, out of the table: the name is free at
      // once, for a new object and for the parent's own removal.
      c->fcb->unlinked = true;
      c->delete_now = true;
      if (auto it = fcbs_.find(c->fcb->path); it != fcbs_.end() && it->second == c->fcb) fcbs_.erase(it);
    } else {
      c->fcb->delete_pending = true;
    }
  }
  close(h);
  return rc;
}

DWORD FileSystem::may_remove(const std::string& path, const Identity& who) {
  Handle h = 0;
  DWORD rc = open(path, kOpen, kDeleteAccess, 0, 0, &h, who);
  if (rc != 0) return rc;
  auto c = handle_of(h);
  auto r = request(12, 0, who);
  r->set<uint64_t>(8, c->fcb->file_record);
  r->set<uint64_t>(16, c->handle_record);
  rc = call(r, c);
  r.reset();  // in flight on the handle until released: the close would wait for it
  close(h);
  return rc;
}

DWORD FileSystem::with_handle(const std::string& path, uint32_t access, const Identity& who,
                              const std::function<DWORD(Handle)>& body) {
  const std::u16string p = to_driver_path(path);
  if (p.empty()) return ERROR_INVALID_NAME;
  std::shared_ptr<Ccb> lent;
  Handle h = 0;
  {
    // Counted in flight before the table lock goes, so that a close of the handle meanwhile waits for us.
    std::lock_guard lock(mu_);
    auto it = fcbs_.find(p);
    if (it != fcbs_.end() && !it->second->delete_pending && !it->second->open.empty()) {
      h = it->second->open.front();
      lent = handles_.at(h);
      add_in_flight(*lent, 1);
      auto& [ccb, bodies] = lent_[h];
      ccb = lent;
      ++bodies;
    }
  }
  if (lent) {
    const DWORD rc = body(h);
    {
      std::lock_guard lock(mu_);
      if (auto it = lent_.find(h); it != lent_.end() && --it->second.second == 0) lent_.erase(it);
    }
    add_in_flight(*lent, -1);
    return rc;
  }
  DWORD rc = open(path, kOpen, access, 0, 0, &h, who);
  if (rc != 0) return rc;
  rc = body(h);
  close(h);
  return rc;
}

DWORD FileSystem::volume_size(int64_t* total, int64_t* free) {
  auto r = request(3, 1, current_identity());
  DWORD rc = call(r);
  *total = r->get<int64_t>(8);
  *free = r->get<int64_t>(16);
  return rc;
}

DWORD FileSystem::volume_label(std::string* label, uint32_t* id) {
  auto r = request(4, 0, current_identity());
  r->set<uint32_t>(4, 1);
  uint8_t* buf = r->attach(48, 66);
  r->set<uint32_t>(44, 64);
  DWORD rc = call(r);
  uint32_t len = std::min<uint32_t>(r->get<uint32_t>(44), 64);
  std::u16string l(len / 2, u'\0');
  std::memcpy(l.data(), buf, l.size() * 2);
  *label = to_utf8(l);
  *id = r->get<uint32_t>(8);
  return rc;
}

}  // namespace kernel
