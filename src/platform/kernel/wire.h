// The stand-in kernel driver's view of its wire formats: request codes and the byte layout of the records
// it exchanges with the driver library. Little-endian; pointers and handles are 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kernel {

// Bus device.
inline constexpr uint32_t IOCTL_BUS_CREATE_STORAGE = 0x2A2004;
inline constexpr uint32_t IOCTL_BUS_DELETE_STORAGE = 0x2A2008;
inline constexpr uint32_t IOCTL_BUS_STORAGE_COUNT = 0x2A200C;
inline constexpr uint32_t IOCTL_BUS_OPEN_STORAGE = 0x2A2014;
// Storage device.
inline constexpr uint32_t IOCTL_STORAGE_MOUNT = 0x242004;
inline constexpr uint32_t IOCTL_STORAGE_COMPLETE_MOUNT = 0x242008;
inline constexpr uint32_t IOCTL_STORAGE_UNMOUNT = 0x24200C;
inline constexpr uint32_t IOCTL_STORAGE_STATUS = 0x242010;
inline constexpr uint32_t IOCTL_STORAGE_EJECTION_EVENT = 0x242014;
inline constexpr uint32_t IOCTL_STORAGE_KIND = 0x242018;
inline constexpr uint32_t IOCTL_STORAGE_FLAGS = 0x24201C;
inline constexpr uint32_t IOCTL_STORAGE_SECTOR_SIZE = 0x242020;
inline constexpr uint32_t IOCTL_STORAGE_GUID = 0x242024;
inline constexpr uint32_t IOCTL_STORAGE_ASSIGN_LETTER = 0x242030;
inline constexpr uint32_t IOCTL_STORAGE_ADD_LINK = 0x242034;
inline constexpr uint32_t IOCTL_STORAGE_REMOVE_LINK = 0x242038;
inline constexpr uint32_t IOCTL_STORAGE_LINK_COUNT = 0x24203C;
inline constexpr uint32_t IOCTL_STORAGE_LINK_ENTRY = 0x242040;
inline constexpr uint32_t IOCTL_STORAGE_DEVICE_NUMBER = 0x242044;
inline constexpr uint32_t IOCTL_STORAGE_BUS_GUID = 0x242048;
inline constexpr uint32_t IOCTL_STORAGE_BUS_INDEX = 0x24204C;
inline constexpr uint32_t IOCTL_STORAGE_SET_STATE = 0x242058;
// File-system controls on the storage device.
inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x90018;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x90020;
inline constexpr uint32_t FSCTL_PREPARE_DISMOUNT = 0x93FFC;
inline constexpr uint32_t FSCTL_CHANNEL_OPTION = 0x92148;
inline constexpr uint32_t FSCTL_VOLUME_OPTION = 0x92164;
inline constexpr uint32_t FSCTL_VOLUME_OPTION64 = 0x92378;
inline constexpr uint32_t FSCTL_GET_CACHE_MODE = 0x9232C;
inline constexpr uint32_t FSCTL_CACHE_MODE_0 = 0x92334;
inline constexpr uint32_t FSCTL_CACHE_MODE_2 = 0x92338;
inline constexpr uint32_t FSCTL_CACHE_MODE_1 = 0x9233C;
inline constexpr uint32_t FSCTL_READ_CHUNK_LIMIT = 0x92384;
inline constexpr uint32_t FSCTL_WRITE_CHUNK_LIMIT = 0x92388;
// Volume channel and worker channels.
inline constexpr uint32_t IOCTL_CHANNEL_NEW_WORKER = 0x222000;
inline constexpr uint32_t IOCTL_CHANNEL_FETCH = 0x222007;  // METHOD_NEITHER: the block is used in place
inline constexpr uint32_t IOCTL_CHANNEL_REQUESTOR_TOKEN = 0x22200C;
inline constexpr uint32_t IOCTL_CHANNEL_EXTEND_TIMEOUT = 0x222010;
inline constexpr uint32_t IOCTL_CHANNEL_MIN_WORKERS = 0x222018;
inline constexpr uint32_t IOCTL_CHANNEL_ORIGINATOR_THREAD = 0x222020;
inline constexpr uint32_t IOCTL_CHANNEL_ORIGINATOR_NAME = 0x222024;
// In: the library's serve function and its context (two 64-bit values); out: the handle of the channel
// its per-thread requests use while it serves a request on the producer's thread.
inline constexpr uint32_t IOCTL_CHANNEL_SERVE_INLINE = 0x22201C;
// What the library registers with it: answers the record in place, returns the request's result.
using InlineServe = uint32_t (*)(void* context, uint8_t* record);

inline constexpr size_t kExchangeBlockSize = 152;
inline constexpr size_t kExchangeResult = 0;
inline constexpr size_t kExchangeRecord = 16;
inline constexpr size_t kRecordSize = 136;
inline constexpr size_t kMountRequestSize = 40;
inline constexpr size_t kCreateStorageSize = 32;
inline constexpr size_t kLinkRecordSize = 24;
inline constexpr size_t kFileInfoReplySize = 64;
// The memory cache's descriptor (mode-2 request) and the request page of its commit protocol.
inline constexpr size_t kCacheDescriptorSize = 32;
inline constexpr size_t kCacheRequestEvent = 0, kCacheCompletionEvent = 8, kCacheRangeSize = 16, kCachePage = 24;
inline constexpr uint32_t kCacheCommit = 1, kCacheDecommit = 2;
inline constexpr size_t kCacheRequestSize = 16;  // operation u32, size u32, address u64

template <class T>
T load(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return v;
}
template <class T>
void store(void* base, size_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof(T));
}

}  // namespace kernel
