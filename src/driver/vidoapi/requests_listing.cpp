// Directory listings (request type 5): masks, owed "." and "..", resume by name, deferred end results and
// entries too large for the buffer.
#include <algorithm>
#include <cstring>

#include "driver/vidoapi/internal.h"

namespace vidoapi {

namespace {

uint32_t fixed_size(uint32_t cls) {
  switch (cls) {
    case 1: return 64;
    case 2: return 68;
    case 3: return 94;
    case 12: return 12;
    case 37: return 104;
    case 38: return 80;
    default: return 0;
  }
}

// Where each class keeps the name length and the name.
uint32_t name_length_offset(uint32_t cls) { return cls == 12 ? 8 : 60; }
uint32_t name_offset(uint32_t cls) { return fixed_size(cls); }

bool wildcard_mask(const std::u16string& mask) {
  return std::all_of(mask.begin(), mask.end(), [](char16_t ch) { return ch == u'*' || ch == u'?' || ch == u'.'; });
}

void owe_dots(HandleRecord* h, bool root, bool resume) {
  h->listing_flags |= 0x6;
  if (!wildcard_mask(h->mask) || root || resume) h->listing_flags &= ~0x6u;
}

void remember_name(HandleRecord* h, const WCHAR* name, uint32_t bytes) {
  if (bytes > h->last_name_capacity) h->last_name_capacity = (bytes + 255) / 256 * 256;
  h->last_name.assign(name, bytes / 2);
}

// Fills the fixed part of an entry from `info` (the name is already in place).
void fill_entry(uint8_t* e, uint32_t cls, const DirEntryInfo& info, uint32_t name_bytes) {
  if (cls == 12) {
    std::memcpy(e + 8, &name_bytes, 4);
    return;
  }
  std::memcpy(e + 8, &info.creation_time, 8);
  std::memcpy(e + 16, &info.last_access_time, 8);
  std::memcpy(e + 24, &info.last_write_time, 8);
  std::memcpy(e + 32, &info.change_time, 8);
  std::memcpy(e + 40, &info.end_of_file, 8);
  std::memcpy(e + 48, &info.allocation_size, 8);
  std::memcpy(e + 56, &info.attributes, 4);
  std::memcpy(e + 60, &name_bytes, 4);
  if (cls == 37) std::memcpy(e + 96, &info.file_id, 8);
  if (cls == 38) std::memcpy(e + 72, &info.file_id, 8);
}

}  // namespace

DWORD list_directory_request(MountContext* c, RequestRecord* r) {
  auto* h = r->ptr<HandleRecord>(8);
  if (!h || !h->file) return ERROR_FILE_INVALID;
  FileRecord* dir = h->file;
  const uint32_t variant = r->variant();
  const uint32_t skip_after = r->get<uint32_t>(16);
  const uint32_t cls = r->get<uint32_t>(24);
  const uint32_t flags = r->get<uint32_t>(28);
  const uint32_t size = r->get<uint32_t>(44);
  auto* out = r->ptr<uint8_t>(48);
  const uint32_t slot_len = r->get<uint32_t>(60);
  const WCHAR* slot = r->ptr<WCHAR>(64);
  const uint32_t fixed = fixed_size(cls);
  if (!fixed) return ERROR_INVALID_PARAMETER;
  if (size && !out) return ERROR_INVALID_PARAMETER;
  const bool restart = flags & 1, single = flags & 2, resume = flags & 4;
  const bool slot_valid = variant > 1 && slot_len != 0 && slot;
  const bool root = dir->flags & 1;
  const bool first = !h->has_mask;

  bool from_top = false;
  bool skipping_to_name = false;
  std::u16string resume_name;
  uint32_t to_skip = 0;
  if (restart || first) {
    h->mask = slot_valid ? std::u16string(slot, slot_len / 2) : u"*";
    for (auto& ch : h->mask) {
      if (ch == u'"') ch = u'.';
      else if (ch == u'<') ch = u'*';
      else if (ch == u'>') ch = u'?';
    }
    h->has_mask = true;
    h->deferred_result = 0;
    owe_dots(h, root, resume);
    from_top = true;
  } else if (resume && slot_valid) {
    resume_name.assign(slot, slot_len / 2);
    h->deferred_result = 0;
    if (resume_name != h->last_name) {
      owe_dots(h, root, true);
      from_top = true;
      skipping_to_name = true;
    }
    to_skip = skip_after;
  } else if (h->deferred_result != 0) {
    DWORD deferred = h->deferred_result;
    h->deferred_result = 0;
    r->set<uint32_t>(44, 0);
    return deferred;
  }

  uint32_t wanted = 0x40;
  if (cls == 1 || cls == 2 || cls == 3) wanted |= 0x1C;
  if (cls == 37 || cls == 38) wanted |= 0x3C;
  const bool want_short = (cls == 3 || cls == 37) && (c->table.options & 0x2);

  uint32_t used = 0, entries = 0;
  int64_t prev = -1;
  bool first_call = true;
  DWORD rc = 0;
  std::vector<WCHAR> scratch;  // names of skipped entries
  while (true) {
    if (size - used < fixed) break;
    uint8_t* e = out + used;
    std::memset(e, 0, fixed);
    DirEntryInfo info{};
    uint32_t name_bytes = 0, short_bytes = 0;
    const bool skipping = skipping_to_name || to_skip > 0;
    WCHAR* name_buf;
    uint32_t space;
    if (skipping) {
      scratch.assign(c->longest_name_bytes / 2 + 1, 0);
      name_buf = scratch.data();
      space = c->longest_name_bytes;
    } else {
      name_buf = reinterpret_cast<WCHAR*>(e + name_offset(cls));
      space = size - used - fixed;
    }
    if ((h->listing_flags & 0x2) || (h->listing_flags & 0x4)) {
      // The library's own "." and ".." (never skipped: they come before any resume name).
      bool dot = h->listing_flags & 0x2;
      h->listing_flags &= dot ? ~0x2u : ~0x4u;
      name_bytes = dot ? 2 : 4;
      if (space < name_bytes) {
        h->listing_flags |= dot ? 0x2 : 0x4;
        if (entries == 0) {
          r->set<uint32_t>(44, fixed);
          return ERROR_MORE_DATA;
        }
        break;
      }
      name_buf[0] = u'.';
      if (!dot) name_buf[1] = u'.';
      info.attributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
      uint32_t bits = wanted;
      if (first_call && from_top) bits |= 0x2;
      if (first_call && resume && (restart || first)) bits |= 0x1;
      first_call = false;
      rc = c->table.enumerate_directory(&c->owner, &dir->user, &h->user, h->mask.c_str(),
                                        static_cast<uint32_t>(h->mask.size() * 2), bits, skip_after, space, name_buf,
                                        &name_bytes, want_short ? reinterpret_cast<WCHAR*>(e + 70) : nullptr,
                                        &short_bytes, &info);
      if (rc != 0) break;
      name_bytes = std::min(name_bytes, space);
      bool dots = (name_bytes == 2 && name_buf[0] == u'.') ||
                  (name_bytes == 4 && name_buf[0] == u'.' && name_buf[1] == u'.');
      if (dots) continue;
      if (skipping) {
        if (skipping_to_name) {
          if (std::u16string(name_buf, name_bytes / 2) == resume_name) skipping_to_name = false;
        } else {
          --to_skip;
        }
        remember_name(h, name_buf, name_bytes);
        continue;
      }
    }
    if (skipping_to_name || to_skip > 0) {
      // A library dot while still skipping toward the resume name: it was returned before.
      continue;
    }
    fill_entry(e, cls, info, name_bytes);
    if (want_short) e[68] = static_cast<uint8_t>(std::min<uint32_t>(short_bytes, 24));
    remember_name(h, name_buf, name_bytes);
    chain_entry(out, prev, used);
    ++entries;
    uint32_t advance = (fixed + name_bytes + 7) & ~7u;
    used = std::min(size, used + advance);
    if (single) break;
  }
  DWORD result = 0;
  if (rc == ERROR_NO_MORE_FILES || rc == ERROR_FILE_NOT_FOUND) {
    if (entries > 0) {
      h->deferred_result = ERROR_NO_MORE_FILES;
    } else {
      result = (restart || first) ? ERROR_FILE_NOT_FOUND : ERROR_NO_MORE_FILES;
    }
  } else if (rc == ERROR_MORE_DATA) {
    if (entries == 0) {
      r->set<uint32_t>(44, fixed);
      return ERROR_MORE_DATA;
    }
  } else if (rc != 0) {
    result = rc;
  }
  // The last entry's advance may include padding past its name; the bytes filled end at its name.
  if (prev >= 0) {
    uint32_t last_bytes;
    std::memcpy(&last_bytes, out + prev + name_length_offset(cls), 4);
    used = static_cast<uint32_t>(prev) + fixed + last_bytes;
  }
  r->set<uint32_t>(44, result == 0 ? used : 0);
  return result;
}

}  // namespace vidoapi
