// Request handling by type: each handler reads its fields from the request record, keeps the records of
// open files and handles, calls the table's slot and writes the answer back.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "driver/vidoapi/internal.h"

namespace vidoapi {

namespace {

int64_t now_filetime() {
  int64_t t = 0;
  NtQuerySystemTime(&t);
  return t;
}

uint32_t chunk_limit(MountContext* c, bool read) {
  uint32_t& field = read ? c->table.read_chunk_limit : c->table.write_chunk_limit;
  return std::atomic_ref<uint32_t>(field).load();
}

void free_file_if_unused(MountContext* c, FileRecord* f, bool linked) {
  if (f->handle_count != 0) return;
  if (linked) {
    std::lock_guard lock(c->mu);
    c->files.remove(f);
  }
  delete f;
}

uint32_t fold_create_options(uint32_t options, uint32_t attributes) {
  static const uint32_t map[][2] = {{0x2, 0x80000000}, {0x4, 0x08000000}, {0x800, 0x10000000},
                                    {0x8, 0x20000000}, {0x1000, 0x04000000}, {0x4000, 0x02000000},
                                    {0x400000, 0x00100000}, {0x200000, 0x00200000}};
  for (const auto& m : map) {
    if (options & m[0]) attributes |= m[1];
  }
  return attributes;
}

uint32_t normalise_attributes(uint32_t a) {
  a &= 0xFFFF;
  if (a == 0) return FILE_ATTRIBUTE_NORMAL;
  if (a != FILE_ATTRIBUTE_NORMAL) a &= ~FILE_ATTRIBUTE_NORMAL;
  return a;
}

// ---- type 1

DWORD open_file_request(MountContext* c, RequestRecord* r) {
  const DriverCallbackTable& t = c->table;
  Owner o = &c->owner;
  const uint32_t variant = r->variant();
  FileRecord* f = r->ptr<FileRecord>(8);
  const uint32_t options = r->get<uint32_t>(16);
  const uint32_t access = r->get<uint32_t>(20);
  const uint16_t share = r->get<uint16_t>(24);
  const uint16_t disposition = r->get<uint16_t>(26);
  uint32_t attributes = r->get<uint16_t>(28);
  int64_t allocation = r->get<int64_t>(32);
  const uint32_t name_len = r->get<uint32_t>(44);
  const WCHAR* name = r->ptr<WCHAR>(48);
  const uint32_t sd_len = r->get<uint32_t>(60);
  const uint8_t* sd = r->ptr<uint8_t>(64);
  if (!name || disposition > 5) return ERROR_INVALID_PARAMETER;
  const uint32_t name_bytes = name_len >= 2 ? name_len - 2 : 0;
  if (t.options & 0x10) attributes = fold_create_options(options, attributes);

  const bool new_file = f == nullptr;
  if (new_file) {
    f = new FileRecord;
    f->context = c;
    if (name_bytes == 2 && name[0] == u'\\') f->flags |= 1;
  }
  auto* h = new HandleRecord;
  h->file = f;
  if (variant >= 3) {
    h->originator_pid = r->get<uint32_t>(80);
    h->originator_tid = r->get<uint32_t>(84);
  }
  DWORD rc = disposition == 2
                 ? t.create_file(o, &f->user, &h->user, name, name_bytes, access, attributes, share)
                 : t.open_file(o, &f->user, &h->user, f->handle_count, name, name_bytes, access, attributes, share,
                               disposition);
  if (rc != 0) {
    delete h;
    if (new_file) delete f;
    return rc;
  }
  ++f->open_count;
  ++f->handle_count;
  const bool overwrite = disposition == 0 || disposition == 4 || disposition == 5;
  if (overwrite) {
    int64_t zero = 0;
    set_current_handle(h->user);
    rc = t.set_file_size(o, &f->user, &allocation, &zero);
  } else if (allocation != 0) {
    set_current_handle(h->user);
    rc = t.set_file_size(o, &f->user, &allocation, nullptr);
  }
  if (rc == 0 && variant >= 2 && sd_len != 0 && sd && t.set_file_security) {
    uint16_t control;
    uint32_t owner, group;
    std::memcpy(&control, sd + 2, 2);
    std::memcpy(&owner, sd + 4, 4);
    std::memcpy(&group, sd + 8, 4);
    uint32_t bits = (owner ? 1 : 0) | (group ? 2 : 0) | ((control & 0x4) ? 4 : 0) | ((control & 0x10) ? 8 : 0);
    rc = t.set_file_security(o, &f->user, &h->user, bits, sd, sd_len);
  }
  f->attributes = normalise_attributes(attributes);
  if (rc == 0 && overwrite) {
    int64_t now = now_filetime();
    rc = t.set_file_attributes(o, &f->user, &h->user, nullptr, &now, &now, nullptr, f->attributes);
  }
  if (rc != 0) {
    t.close_file(o, &f->user, &h->user, f->handle_count, disposition == 2 ? 1 : 0);
    --f->open_count;
    --f->handle_count;
    delete h;
    free_file_if_unused(c, f, false);
    return rc;
  }
  if (f->handle_count == 1) {
    std::lock_guard lock(c->mu);
    c->files.push_back(f);
  }
  f->handles.push_back(h);
  r->set<uint64_t>(8, reinterpret_cast<uintptr_t>(f));
  r->set<uint64_t>(16, reinterpret_cast<uintptr_t>(h));
  r->set<uint64_t>(24, 0);
  r->set<uint32_t>(32, 0);
  return 0;
}

DWORD open_volume_request(MountContext* c, RequestRecord* r) {
  if (!c->table.open_volume) return ERROR_INVALID_FUNCTION;
  auto* h = new HandleRecord;
  if (r->variant() != 0) {
    if (const auto* orig = r->ptr<uint32_t>(48)) {
      h->originator_pid = orig[0];
      h->originator_tid = orig[1];
    }
  }
  DWORD rc = c->table.open_volume(&c->owner, &h->user, c->volume_handle_count, r->get<uint32_t>(20),
                                  r->get<uint16_t>(24));
  if (rc != 0) {
    delete h;
    return rc;
  }
  ++c->volume_open_count;
  ++c->volume_handle_count;
  {
    std::lock_guard lock(c->mu);
    c->volume_handles.push_back(h);
  }
  r->set<uint64_t>(16, reinterpret_cast<uintptr_t>(h));
  return 0;
}

// ---- type 2

// Closes one handle; `flags` as the close request carries them. Never fails.
void close_handle(MountContext* c, FileRecord* f, HandleRecord* h, uint8_t flags, int64_t allocation,
                  const int64_t* access_time, const int64_t* write_time) {
  const DriverCallbackTable& t = c->table;
  Owner o = &c->owner;
  if (!(flags & 0x8)) {
    if (allocation != -1) {
      set_current_handle(h->user);
      t.set_file_size(o, &f->user, &allocation, nullptr);
    }
    bool changed = false;
    if ((flags & 0x1) && !(f->attributes & FILE_ATTRIBUTE_ARCHIVE)) {
      f->attributes = (f->attributes | FILE_ATTRIBUTE_ARCHIVE) & ~FILE_ATTRIBUTE_NORMAL;
      changed = true;
    }
    if ((flags & 0x6) || changed) {
      t.set_file_attributes(o, &f->user, &h->user, nullptr, (flags & 0x4) ? access_time : nullptr,
                            (flags & 0x2) ? write_time : nullptr, nullptr, f->attributes);
    }
  }
  // One close call, also for a delete-close: the handle info is gone after it.
  t.close_file(o, &f->user, &h->user, f->handle_count, (flags & 0x8) ? 1 : 0);
  f->handles.remove(h);
  delete h;
  --f->handle_count;
  free_file_if_unused(c, f, true);
}

DWORD close_request(MountContext* c, RequestRecord* r) {
  if (r->sub_kind() == 1) {
    auto* h = r->ptr<HandleRecord>(16);
    if (!h) return ERROR_INVALID_HANDLE;
    if (c->table.close_volume) c->table.close_volume(&c->owner, &h->user, c->volume_handle_count);
    --c->volume_handle_count;
    {
      std::lock_guard lock(c->mu);
      c->volume_handles.remove(h);
    }
    delete h;
    return 0;
  }
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  if (!f || !h) return ERROR_INVALID_HANDLE;
  int64_t access_time, write_time;
  if (r->variant() != 0 && r->ptr<int64_t>(48)) {
    const int64_t* times = r->ptr<int64_t>(48);
    access_time = times[0];
    write_time = times[1];
  } else {
    access_time = write_time = now_filetime();
  }
  close_handle(c, f, h, r->get<uint8_t>(32), r->get<int64_t>(24), &access_time, &write_time);
  return 0;
}

// ---- types 3, 4, 13

DWORD volume_size_request(MountContext* c, RequestRecord* r) {
  if (r->sub_kind() != 1) return 0;
  int64_t total = 0, free = 0;
  DWORD rc = c->table.get_volume_size(&c->owner, &total, &free);
  if (rc != 0) return rc;
  total = std::max<int64_t>(total, 16);
  free = std::min(free, total);
  r->set<int64_t>(8, total);
  r->set<int64_t>(16, free);
  return 0;
}

DWORD volume_info_request(MountContext* c, RequestRecord* r) {
  if (r->variant() != 0 && r->ptr<WCHAR>(48)) {
    uint16_t len = static_cast<uint16_t>(r->get<uint32_t>(44));
    if (c->table.get_volume_label(&c->owner, r->ptr<WCHAR>(48), &len) != 0) len = 0;
    r->set<uint32_t>(44, len);
  }
  uint32_t id = 0;
  c->table.get_volume_id(&c->owner, &id);
  r->set<uint32_t>(8, id);
  return 0;
}

DWORD set_label_request(MountContext* c, RequestRecord* r) {
  auto* h = r->ptr<HandleRecord>(8);
  uint16_t len = r->get<uint16_t>(44);
  const WCHAR* label = r->ptr<WCHAR>(48);
  std::u16string copy(label ? label : u"", label ? len / 2 : 0);
  return c->table.set_volume_label(&c->owner, h ? &h->user : nullptr, copy.c_str(), len);
}

// ---- types 6, 7

DWORD data_request(MountContext* c, RequestRecord* r, bool read) {
  auto* f = r->ptr<FileRecord>(8);
  if (!f) return ERROR_FILE_INVALID;
  auto* h = r->ptr<HandleRecord>(16);
  set_current_handle(h ? h->user : nullptr);
  int64_t offset = r->get<int64_t>(24);
  uint32_t left = r->get<uint32_t>(32);
  auto* buffer = r->ptr<uint8_t>(48);
  uint32_t total = 0;
  DWORD rc = 0;
  if (left != 0 && !buffer) rc = ERROR_INVALID_PARAMETER;
  const uint32_t limit = chunk_limit(c, read);
  while (rc == 0 && left > 0) {
    uint32_t chunk = std::min(left, limit);
    uint32_t done = 0;
    rc = read ? c->table.read_file_data(&c->owner, &f->user, buffer + total, &offset, chunk, &done)
              : c->table.write_file_data(&c->owner, &f->user, buffer + total, &offset, chunk, &done);
    if (rc != 0) break;
    done = std::min(done, chunk);
    total += done;
    if (done < chunk) {
      // A short read is the end of the file: the bytes so far are the answer. A short write is a failure.
      if (!read) rc = ERROR_GEN_FAILURE;
      break;
    }
    if (read) ExtendTimeout(c->timeout_ms);
    offset += done;
    left -= done;
    if (left > 0 && c->timeout_ms != 0) ExtendTimeout(c->timeout_ms);
  }
  if (read) r->set<uint32_t>(44, total);
  else r->set<uint32_t>(8, total);
  return rc;
}

// ---- type 8

DWORD file_info_request(MountContext* c, RequestRecord* r) {
  const uint16_t name_len = r->get<uint16_t>(24);
  const uint16_t flags = r->get<uint16_t>(26);
  const WCHAR* name = r->ptr<WCHAR>(64);
  const uint16_t dir_len = r->get<uint16_t>(76);
  const WCHAR* dir = r->ptr<WCHAR>(80);
  if (!dir || (name_len && !name)) return ERROR_INVALID_PARAMETER;
  std::u16string dir_path(dir, dir_len >= 2 ? dir_len / 2 - 1 : 0);
  dir_path.resize(wcs_length(dir_path.c_str()));
  if (name_len == 2 && name[0] == u'*') {
    auto* f = r->ptr<FileRecord>(8);
    DWORD rc = c->table.is_directory_empty(&c->owner, f ? &f->user : nullptr, u"*", dir_path.c_str());
    r->set<uint32_t>(44, 0);
    return rc == 0 ? ERROR_FILE_NOT_FOUND : rc;
  }
  std::u16string n(name ? name : u"", name ? name_len / 2 : 0);
  std::u16string full = dir_path;
  if ((full.empty() || full.back() != u'\\') && (n.empty() || n[0] != u':')) full += u'\\';
  full += n;
  const bool want_short = flags & 1, want_name = flags & 2;
  WCHAR* short_buf = want_short ? r->ptr<WCHAR>(96) : nullptr;
  WCHAR* name_buf = want_name ? (want_short ? r->ptr<WCHAR>(112) : r->ptr<WCHAR>(96)) : nullptr;
  FileInfoReply reply{};
  reply.link_count = 1;
  uint16_t short_len = 0, stored_len = 0;
  DWORD rc = c->table.get_file_info(&c->owner, full.c_str(), static_cast<uint32_t>(full.size() * 2), &reply, short_buf,
                                    &short_len, name_buf, &stored_len);
  if (rc != 0) return rc;
  if (auto* out = r->ptr<uint8_t>(48)) std::memcpy(out, &reply, sizeof reply);
  if (short_len > 24 || stored_len > c->longest_name_bytes) return ERROR_INVALID_DATA;
  r->set<uint16_t>(8, short_len);
  r->set<uint16_t>(10, stored_len);
  r->set<uint32_t>(92, want_short ? short_len : stored_len);
  if (want_short && want_name) r->set<uint32_t>(108, stored_len);
  return 0;
}

// ---- types 9, 10, 11, 12, 22

DWORD basic_info_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  const auto* info = r->ptr<uint8_t>(48);
  if (!f || !h || !info) return ERROR_INVALID_PARAMETER;
  int64_t times[4];
  std::memcpy(times, info, sizeof times);
  uint32_t attributes;
  std::memcpy(&attributes, info + 32, 4);
  const int64_t* p[4];
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    p[i] = (times[i] != 0 && times[i] != -1) ? &times[i] : nullptr;
    any |= p[i] != nullptr;
  }
  if (!any && (attributes == 0 || attributes == f->attributes)) return 0;
  f->attributes = attributes;
  return c->table.set_file_attributes(&c->owner, &f->user, &h->user, p[0], p[1], p[2], p[3], attributes);
}

DWORD sizes_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  if (!f) return ERROR_INVALID_PARAMETER;
  int64_t eof = r->get<int64_t>(24), allocation = r->get<int64_t>(32);
  set_current_handle(h ? h->user : nullptr);
  return c->table.set_file_size(&c->owner, &f->user, allocation != -1 ? &allocation : nullptr,
                                eof != -1 ? &eof : nullptr);
}

DWORD name_request(MountContext* c, RequestRecord* r, bool link) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  const WCHAR* name = r->ptr<WCHAR>(48);
  uint32_t len = r->get<uint32_t>(44);
  if (!f || !h || !name) return ERROR_INVALID_PARAMETER;
  uint32_t bytes = len >= 2 ? len - 2 : 0;
  return link ? c->table.link_name(&c->owner, &f->user, &h->user, name, bytes)
              : c->table.rename_or_move_file(&c->owner, &f->user, &h->user, name, bytes);
}

DWORD may_delete_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  if (!f || !h) return ERROR_INVALID_PARAMETER;
  return c->table.can_file_be_deleted(&c->owner, &f->user, &h->user);
}

// ---- type 14

DWORD streams_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  const uint32_t size = r->get<uint32_t>(44);
  auto* buf = r->ptr<uint8_t>(48);
  if (!f || !h || (size && !buf)) return ERROR_INVALID_PARAMETER;
  uint32_t used = 0;
  int64_t prev = -1;
  DWORD rc = 0;
  while (true) {
    if (used + 24 > size) {
      rc = ERROR_MORE_DATA;
      break;
    }
    uint32_t name_len = 0;
    int64_t stream_size = 0, allocation = 0;
    rc = c->table.enumerate_named_streams(&c->owner, &f->user, &h->user, reinterpret_cast<WCHAR*>(buf + used + 24),
                                          size - used - 24, &name_len, &stream_size, &allocation);
    if (rc != 0) break;
    uint8_t* e = buf + used;
    uint32_t zero = 0;
    std::memcpy(e, &zero, 4);
    std::memcpy(e + 4, &name_len, 4);
    std::memcpy(e + 8, &stream_size, 8);
    std::memcpy(e + 16, &allocation, 8);
    chain_entry(buf, prev, used);
    used += (name_len + 31) & ~7u;
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NO_MORE_FILES) {
    r->set<uint32_t>(44, used);
    return 0;
  }
  r->set<uint32_t>(44, 0);
  return rc;
}

// ---- types 15 to 18, 20, 21, 23 to 27

DWORD security_request(MountContext* c, RequestRecord* r, bool write) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(24);
  if (!f || !h) return ERROR_INVALID_PARAMETER;
  uint32_t bits = r->get<uint32_t>(16);
  uint32_t size = r->get<uint32_t>(44);
  void* buf = r->ptr<void>(48);
  if (write) return c->table.set_file_security(&c->owner, &f->user, &h->user, bits, buf, size);
  uint32_t needed = 0;
  DWORD rc = c->table.get_file_security(&c->owner, &f->user, &h->user, bits, buf, size, &needed);
  r->set<uint32_t>(20, needed);
  if (rc == ERROR_INSUFFICIENT_BUFFER || rc == ERROR_MORE_DATA) return ERROR_MORE_DATA;
  if (rc == 0) r->set<uint32_t>(44, needed);
  return rc;
}

DWORD name_by_id_request(MountContext* c, RequestRecord* r) {
  uint16_t len = 0;
  DWORD rc = c->table.get_file_name_by_id(&c->owner, r->get<uint64_t>(8), r->ptr<WCHAR>(48), &len);
  r->set<uint32_t>(44, len);
  return rc;
}

DWORD request_18(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  return c->table.handle_request_18(&c->owner, f ? &f->user : nullptr, f, c);
}

DWORD request_20(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(24);
  if (!f) return ERROR_INVALID_PARAMETER;
  uint64_t value = r->get<uint64_t>(16);
  set_current_handle(h ? h->user : nullptr);
  DWORD rc = c->table.handle_request_20(&c->owner, &f->user, &value);
  r->set<uint64_t>(16, value);
  return rc;
}

DWORD links_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  const uint32_t size = r->get<uint32_t>(44);
  auto* out = r->ptr<uint8_t>(48);
  if (!f || !h || size < 8 || !out) return ERROR_INVALID_PARAMETER;
  std::vector<uint8_t> scratch(4096);
  uint32_t needed = 0;
  DWORD rc;
  while (true) {
    rc = c->table.enumerate_links(&c->owner, &f->user, &h->user, scratch.data(), static_cast<uint32_t>(scratch.size()),
                                  &needed);
    if ((rc == ERROR_INSUFFICIENT_BUFFER || rc == ERROR_MORE_DATA) && needed > scratch.size()) {
      scratch.resize(needed);
      continue;
    }
    break;
  }
  if (rc != 0) return rc;
  if (needed > scratch.size()) return ERROR_INVALID_DATA;
  uint32_t bytes_needed = 8, returned = 0, written = 8;
  int64_t prev = -1;
  size_t pos = 0;
  while (pos + 10 <= needed) {
    uint64_t parent;
    std::memcpy(&parent, scratch.data() + pos, 8);
    pos += 8;
    const auto* name = reinterpret_cast<const WCHAR*>(scratch.data() + pos);
    size_t chars = 0;
    while (pos + 2 * (chars + 1) <= needed && name[chars]) ++chars;
    pos += 2 * (chars + 1);
    uint32_t entry = static_cast<uint32_t>(chars * 2 + 22);
    bytes_needed += entry;
    if (written + entry <= size) {
      uint8_t* e = out + written;
      uint32_t zero = 0, count = static_cast<uint32_t>(chars);
      std::memcpy(e, &zero, 4);
      std::memcpy(e + 4, &zero, 4);
      std::memcpy(e + 8, &parent, 8);
      std::memcpy(e + 16, &count, 4);
      std::memcpy(e + 20, name, chars * 2);
      std::memset(e + 20 + chars * 2, 0, 2);
      chain_entry(out, prev, written);
      written += entry;
      ++returned;
    }
  }
  std::memcpy(out, &bytes_needed, 4);
  std::memcpy(out + 4, &returned, 4);
  r->set<uint32_t>(44, written);
  return 0;
}

DWORD control_request(MountContext* c, RequestRecord* r) {
  const uint32_t code = r->get<uint32_t>(8);
  const uint32_t in_len = r->get<uint32_t>(44);
  const void* in = r->ptr<void>(48);
  if (code == 0x92384 || code == 0x92388) {
    uint32_t v = 0;
    if (in && in_len >= 4) std::memcpy(&v, in, 4);
    uint32_t& field = code == 0x92384 ? c->table.read_chunk_limit : c->table.write_chunk_limit;
    std::atomic_ref<uint32_t>(field).store(v == 0 ? 0xFFFFFFFF : v);
    return 0;
  }
  if (!c->table.control) return ERROR_INVALID_FUNCTION;
  auto* f = r->ptr<FileRecord>(16);
  auto* h = r->ptr<HandleRecord>(24);
  uint32_t out_size = r->get<uint32_t>(60), returned = 0;
  DWORD rc = c->table.control(&c->owner, f ? &f->user : nullptr, h ? &h->user : nullptr, code, in, in_len,
                              r->ptr<void>(64), out_size, &returned);
  if (rc == 0 || rc == ERROR_MORE_DATA) {
    if (returned > out_size) return ERROR_GEN_FAILURE;
    r->set<uint32_t>(60, returned);
  }
  return rc;
}

// Quota entries (Windows FILE_QUOTA_INFORMATION): a 40-byte header and the SID, 8-byte aligned.
DWORD query_quotas_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  const uint32_t flags = r->get<uint32_t>(28);
  uint32_t size = r->get<uint32_t>(60);
  auto* out = r->ptr<uint8_t>(64);
  if (!f || !h || !out) return ERROR_INVALID_PARAMETER;
  if (flags & 1) h->quota_position = -1;
  uint32_t used = 0;
  int64_t prev = -1;
  DWORD rc = 0;
  while (true) {
    uint8_t sid[68];
    uint32_t sid_len = sizeof sid;
    int64_t used_bytes = 0, threshold = 0, limit = 0, change = 0;
    rc = c->table.query_quotas(&c->owner, &f->user, static_cast<uint32_t>(h->quota_position + 1), sid, &sid_len,
                               &used_bytes, &threshold, &limit, &change);
    if (rc != 0) break;
    if (sid_len < 8 || sid_len > sizeof sid) {
      rc = ERROR_INVALID_PARAMETER;
      break;
    }
    uint32_t entry = (40 + sid_len + 7) & ~7u;
    if (used + 40 + sid_len > size) {
      if (used == 0) rc = ERROR_NO_MORE_FILES;
      break;
    }
    uint8_t* e = out + used;
    uint32_t zero = 0;
    std::memcpy(e, &zero, 4);
    std::memcpy(e + 4, &sid_len, 4);
    std::memcpy(e + 8, &change, 8);
    std::memcpy(e + 16, &used_bytes, 8);
    std::memcpy(e + 24, &threshold, 8);
    std::memcpy(e + 32, &limit, 8);
    std::memcpy(e + 40, sid, sid_len);
    chain_entry(out, prev, used);
    used += entry;
    ++h->quota_position;
    if (flags & 2) break;
  }
  if (used > 0 && (rc == 0 || rc == ERROR_NO_MORE_FILES)) rc = 0;
  if (rc == 0) r->set<uint32_t>(60, used);
  return rc;
}

DWORD set_quotas_request(MountContext* c, RequestRecord* r) {
  auto* f = r->ptr<FileRecord>(8);
  const uint32_t len = r->get<uint32_t>(44);
  const auto* list = r->ptr<uint8_t>(48);
  if (!f || !list) return ERROR_INVALID_PARAMETER;
  uint32_t pos = 0;
  while (pos + 40 <= len) {
    uint32_t next, sid_len;
    int64_t change, threshold, limit;
    std::memcpy(&next, list + pos, 4);
    std::memcpy(&sid_len, list + pos + 4, 4);
    std::memcpy(&change, list + pos + 8, 8);
    std::memcpy(&threshold, list + pos + 24, 8);
    std::memcpy(&limit, list + pos + 32, 8);
    if (pos + 40 + sid_len > len) return ERROR_INVALID_PARAMETER;
    if (change == -2) threshold = limit = -2;  // a removal
    DWORD rc = c->table.set_quotas(&c->owner, &f->user, list + pos + 40, sid_len, threshold, limit);
    if (rc != 0) return rc;
    if (next == 0) break;
    pos += next;
  }
  return 0;
}

DWORD quota_control_request(MountContext* c, RequestRecord* r, bool set) {
  auto* buf = r->ptr<uint8_t>(48);
  if (!buf) return ERROR_INVALID_PARAMETER;
  int64_t threshold = 0, limit = 0;
  uint32_t flags = 0;
  if (set) {
    std::memcpy(&threshold, buf + 24, 8);
    std::memcpy(&limit, buf + 32, 8);
    std::memcpy(&flags, buf + 40, 4);
    return c->table.set_volume_quota_control(&c->owner, threshold, limit, flags);
  }
  std::memset(buf, 0, 8);
  DWORD rc = c->table.query_volume_quota_control(&c->owner, &threshold, &limit, &flags);
  std::memcpy(buf + 24, &threshold, 8);
  std::memcpy(buf + 32, &limit, 8);
  std::memcpy(buf + 40, &flags, 4);
  return rc;
}

DWORD cleanup_request(MountContext* c, RequestRecord* r) {
  if (r->sub_kind() == 1) {
    auto* h = r->ptr<HandleRecord>(16);
    if (h && c->table.cleanup_volume) c->table.cleanup_volume(&c->owner, &h->user, c->volume_open_count);
    if (c->volume_open_count) --c->volume_open_count;
    return 0;
  }
  auto* f = r->ptr<FileRecord>(8);
  auto* h = r->ptr<HandleRecord>(16);
  if (!f || !h) return 0;
  if (c->table.cleanup_file) c->table.cleanup_file(&c->owner, &f->user, &h->user, f->open_count);
  if (f->open_count) --f->open_count;
  return 0;
}

}  // namespace

DWORD list_directory_request(MountContext* c, RequestRecord* r);

DWORD dispatch_request(MountContext* c, RequestRecord* r) {
  SetLastError(ERROR_SUCCESS);
  const DriverCallbackTable& t = c->table;
  // A type whose slot is empty, or no type at all, is refused rather than answered as done.
  auto need = [](const void* slot) { return slot != nullptr; };
  const uint16_t type = r->type();
  const uint16_t sub = r->sub_kind();
  if ((type == 1 || type == 2 || type == 19) && sub != 1 && sub != 2) return ERROR_INVALID_FUNCTION;
  if (type == 3 && sub != 1 && sub != 2) return ERROR_INVALID_FUNCTION;
  switch (type) {
    case 1: return sub == 1 ? open_volume_request(c, r) : open_file_request(c, r);
    case 2: return close_request(c, r);
    case 3: return volume_size_request(c, r);
    case 4: return volume_info_request(c, r);
    case 5: return list_directory_request(c, r);
    case 6: return data_request(c, r, true);
    case 7: return data_request(c, r, false);
    case 8: return file_info_request(c, r);
    case 9: return basic_info_request(c, r);
    case 10: return sizes_request(c, r);
    case 11: return name_request(c, r, false);
    case 12: return may_delete_request(c, r);
    case 13: return set_label_request(c, r);
    case 14: return need(reinterpret_cast<void*>(t.enumerate_named_streams)) ? streams_request(c, r) : ERROR_INVALID_FUNCTION;
    case 15: return need(reinterpret_cast<void*>(t.get_file_security)) ? security_request(c, r, false) : ERROR_INVALID_FUNCTION;
    case 16: return need(reinterpret_cast<void*>(t.set_file_security)) ? security_request(c, r, true) : ERROR_INVALID_FUNCTION;
    case 17: return need(reinterpret_cast<void*>(t.get_file_name_by_id)) ? name_by_id_request(c, r) : ERROR_INVALID_FUNCTION;
    case 18: return need(reinterpret_cast<void*>(t.handle_request_18)) ? request_18(c, r) : ERROR_INVALID_FUNCTION;
    case 19: return cleanup_request(c, r);
    case 20: return need(reinterpret_cast<void*>(t.handle_request_20)) ? request_20(c, r) : ERROR_INVALID_FUNCTION;
    case 21: return need(reinterpret_cast<void*>(t.enumerate_links)) ? links_request(c, r) : ERROR_INVALID_FUNCTION;
    case 22: return need(reinterpret_cast<void*>(t.link_name)) ? name_request(c, r, true) : ERROR_INVALID_FUNCTION;
    case 23: return control_request(c, r);
    case 24: return need(reinterpret_cast<void*>(t.query_quotas)) ? query_quotas_request(c, r) : ERROR_INVALID_FUNCTION;
    case 25: return need(reinterpret_cast<void*>(t.set_quotas)) ? set_quotas_request(c, r) : ERROR_INVALID_FUNCTION;
    case 26: return need(reinterpret_cast<void*>(t.set_volume_quota_control)) ? quota_control_request(c, r, true) : ERROR_INVALID_FUNCTION;
    case 27: return need(reinterpret_cast<void*>(t.query_volume_quota_control)) ? quota_control_request(c, r, false) : ERROR_INVALID_FUNCTION;
    default: return ERROR_INVALID_FUNCTION;
  }
}

void close_all_open(MountContext* c) {
  while (true) {
    FileRecord* f;
    {
      std::lock_guard lock(c->mu);
      if (c->files.empty()) break;
      f = c->files.front();
    }
    if (f->handles.empty()) {  // no handle left to close it through
      std::lock_guard lock(c->mu);
      c->files.remove(f);
      delete f;
      continue;
    }
    // Each handle closes plainly (no updates); closing the last one unlinks and frees the record.
    int64_t none = 0;
    bool freed = false;
    while (!freed && !f->handles.empty()) {
      freed = f->handle_count == 1;
      close_handle(c, f, f->handles.front(), 0, -1, &none, &none);
    }
    if (!freed) {  // counted handles without records: drop the file record itself
      std::lock_guard lock(c->mu);
      c->files.remove(f);
      delete f;
    }
  }
  while (true) {
    HandleRecord* h;
    {
      std::lock_guard lock(c->mu);
      if (c->volume_handles.empty()) break;
      h = c->volume_handles.front();
      c->volume_handles.pop_front();
    }
    if (c->table.close_volume) c->table.close_volume(&c->owner, &h->user, c->volume_handle_count);
    if (c->volume_handle_count) --c->volume_handle_count;
    delete h;
  }
}

}  // namespace vidoapi
