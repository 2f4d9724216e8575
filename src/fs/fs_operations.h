// The file system's operations table in the layout of the FUSE 2.6 `fuse_operations` structure: 38
// function-pointer entries ending with `bmap`. The driver adapter reaches the file system only through it.
//
// Paths are UTF-8, relative to the drive root, "/"-separated ("/" is the root). Results are 0 (or a byte
// count for read and write) or a negative errno in the Linux numbering. The table is filled once before
// the mount and never changed; entries may be called from several threads at once.
//
// The types live in namespace fs so that they never meet libfuse3's own structures of the same names.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct flock;

namespace fs {

// The FUSE 2.x per-open record; the file system owns `fh`.
struct fuse_file_info {
  int32_t flags;     // open flags: 0 read-only, 2 read-write
  uint32_t fh_old;   // obsolete
  int32_t writepage;
  uint32_t bits;     // direct_io, keep_cache, flush
  uint64_t fh;
  uint64_t lock_owner;
};
static_assert(sizeof(fuse_file_info) == 32);

// Adds one directory entry; non-zero when the caller's buffer is full.
using fuse_fill_dir_t = int (*)(void* buf, const char* name, const struct stat* st, off_t next_offset);

struct fuse_conn_info;

struct fuse_operations {
  int (*getattr)(const char* path, struct stat* st);
  int (*readlink)(const char* path, char* buf, size_t size);
  void* getdir;  // obsolete, never filled
  int (*mknod)(const char* path, mode_t mode, dev_t dev);
  int (*mkdir)(const char* path, mode_t mode);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*symlink)(const char* target, const char* path);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*chmod)(const char* path, mode_t mode);
  int (*chown)(const char* path, uid_t uid, gid_t gid);
  int (*truncate)(const char* path, off_t size);
  int (*utime)(const char* path, struct utimbuf* times);
  int (*open)(const char* path, fuse_file_info* fi);
  int (*read)(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi);
  int (*write)(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi);
  int (*statfs)(const char* path, struct statvfs* st);
  int (*flush)(const char* path, fuse_file_info* fi);
  int (*release)(const char* path, fuse_file_info* fi);
  int (*fsync)(const char* path, int datasync, fuse_file_info* fi);
  int (*setxattr)(const char* path, const char* name, const char* value, size_t size, int flags);
  int (*getxattr)(const char* path, const char* name, char* value, size_t size);
  int (*listxattr)(const char* path, char* list, size_t size);
  int (*removexattr)(const char* path, const char* name);
  int (*opendir)(const char* path, fuse_file_info* fi);
  int (*readdir)(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi);
  int (*releasedir)(const char* path, fuse_file_info* fi);
  int (*fsyncdir)(const char* path, int datasync, fuse_file_info* fi);
  void* (*init)(fuse_conn_info* conn);
  void (*destroy)(void* private_data);
  int (*access)(const char* path, int mask);
  int (*create)(const char* path, mode_t mode, fuse_file_info* fi);
  int (*ftruncate)(const char* path, off_t size, fuse_file_info* fi);
  int (*fgetattr)(const char* path, struct stat* st, fuse_file_info* fi);
  int (*lock)(const char* path, fuse_file_info* fi, int cmd, struct ::flock* lock);
  int (*utimens)(const char* path, const struct timespec tv[2]);
  int (*bmap)(const char* path, size_t blocksize, uint64_t* idx);
};
static_assert(sizeof(fuse_operations) == 38 * sizeof(void*));

}  // namespace fs

class Qorm;

// The table (zero-filled until `install_fuse_operations`) and its size for the mount routine.
extern fs::fuse_operations fs_operations;
constexpr size_t fs_operations_size = sizeof(fs::fuse_operations);

// Stores the process-wide `Qorm` (nullptr clears it) and fills the table. Called once by main after
// `Qorm::init`, before the mount routine; tests call it per drive they build.
void install_fuse_operations(Qorm* qorm);
// The `Qorm` the entries forward to, or nullptr.
Qorm* installed_qorm();
