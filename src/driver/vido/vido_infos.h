// The class layer's implementations of the info objects handed to events, and the per-handle listing
// state (including the entry saved when it did not fit the caller's buffer). Internal to the class layer.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "driver/vido/vido_file_system.h"

namespace vido {

class VidoHandleInfoImpl;

template <class Base>
class EnumerationInfoImpl : public Base {
 public:
  void set_user_context(void* context) override { context_ = context; }
  void* get_user_context() const override { return context_; }

 private:
  void* context_ = nullptr;
};
using VidoDirectoryEnumerationInfoImpl = EnumerationInfoImpl<VidoDirectoryEnumerationInfo>;
using VidoHardLinksEnumerationInfoImpl = EnumerationInfoImpl<VidoHardLinksEnumerationInfo>;
using VidoDiskQuotasEnumerationInfoImpl = EnumerationInfoImpl<VidoDiskQuotasEnumerationInfo>;
class VidoNamedStreamsEnumerationInfoImpl : public EnumerationInfoImpl<VidoNamedStreamsEnumerationInfo> {
 public:
  static constexpr size_t kBufferChars = 64 * 1024 / sizeof(WCHAR);
  // Made at the first listing of the handle's streams: every handle has this info, few list them, and
  // 64 KiB zeroed at each open cost more than the open itself.
  std::vector<WCHAR> buffer;
};

// Open count, name and handle list may change from requests of different handles: guarded by `mu`,
// which is never held while an event runs.
class VidoFileInfoImpl : public VidoFileInfo {
 public:
  VidoFileInfoImpl(VidoFileSystem* owner, std::u16string name, void** slot)
      : owner_(owner), name_(std::move(name)), slot_(slot) {}
  VidoFileSystem* get_owner() const override { return owner_; }
  size_t get_file_name(WCHAR* buffer) const override;
  const std::u16string& file_name() const override { return name_; }
  void set_file_name(const std::u16string& name) override;
  void* get_user_context() const override { return context_; }
  void set_user_context(void* context) override { context_ = context; }
  bool get_delete_on_close() const override { return delete_on_close_ != 0; }

  std::u16string name_copy() const;

  // Held by a rename across its close, rename and reopen of the file's handles, and by the opens, cleanups
  // and closes of its handles: none of them sees a handle half way through that walk, or frees one the
  // rename still holds. Events run under it; taken before `mu`.
  std::mutex walk_mu;
  mutable std::mutex mu;
  int32_t open_count = 0;  // handles opened through the events and not yet closed
  int32_t delete_on_close_ = 0;
  std::list<VidoHandleInfoImpl*> handles;

 private:
  VidoFileSystem* owner_;
  std::u16string name_;
  void** slot_;
  void* context_ = nullptr;
};

struct HandleEnumerationState {
  VidoDirectoryEnumerationInfoImpl directory;
  bool found_before = false;
  bool saved = false;
  std::u16string saved_mask;
  uint32_t saved_flags = 0;
  int32_t saved_index = -1;
  std::vector<WCHAR> name_buffer;  // longest file name and a terminator, made at the first listing call
  std::u16string saved_name;
  WCHAR saved_short_name[12] = {};
  uint32_t saved_short_length = 0;  // characters
  int64_t saved_times[4] = {};
  int64_t saved_end_of_file = 0, saved_allocation_size = 0, saved_file_id = 0;
  uint32_t saved_attributes = 0;
  bool listing_open = false;
  VidoNamedStreamsEnumerationInfoImpl streams;
  bool streams_returned = false;
  bool streams_open = false;
  VidoDiskQuotasEnumerationInfoImpl quotas;
  bool quotas_open = false;
};

class VidoHandleInfoImpl : public VidoHandleInfo {
 public:
  VidoHandleInfoImpl(void** slot, uint32_t attributes, uint32_t access, uint32_t share, uint32_t disposition)
      : slot_(slot), attributes(attributes), access(access), share(share), disposition(disposition) {}
  void set_user_context(void* context) override { context_ = context; }
  void* get_user_context() const override { return context_; }
  uint32_t get_disposition() const override { return disposition; }
  bool get_originator_process_name(WCHAR* buffer, uint32_t* length) const override;
  uint32_t get_originator_process_id() const override { return 0; }
  uint32_t get_originator_thread_id() const override { return 0; }
  uint64_t get_originator_handle() const override;

  HandleEnumerationState enumeration;
  void** slot_;
  const uint32_t attributes;
  const uint32_t access;
  const uint32_t share;
  const uint32_t disposition;
  // Read by requests of this handle while a rename of the file flips them.
  std::atomic<bool> closed{false};
  std::atomic<bool> cleaned_up{false};

 private:
  void* context_ = nullptr;
};

}  // namespace vido
