// `fs_operations`: the one table through which the driver side reaches the file system, laid out as
// FUSE 2.6's operations structure (38 function pointers ending with `bmap`), with the records its
// entries take. The types are our own (namespace fuse2), so this header never meets libfuse's.
//
// `install_fuse_operations` fills the table once, before the mount; afterwards it is read-only and its
// entries may be called from any number of threads at once. Each entry only forwards to the `Qorm`
// wrapper of the same name. Results: 0 (or a byte count for read and write) or a negative errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

class Qorm;

namespace fuse2 {

using mode16_t = uint16_t;
using off64 = int64_t;

// The stat record of the table: the platform's 64-bit stat layout. The file system fills mode,
// size, the three times, the link count, st_dev 0 and st_ino 1; everything else stays 0. The time
// fields carry a suffix because <sys/stat.h> defines st_atime and its kin as macros.
struct FileStat {
  uint32_t st_dev;
  uint16_t st_ino;
  uint16_t st_mode;
  int16_t st_nlink;
  int16_t st_uid;
  int16_t st_gid;
  uint32_t st_rdev;
  int64_t st_size;
  int64_t st_atime64;
  int64_t st_mtime64;
  int64_t st_ctime64;
};

// Volume statistics: ten 64-bit fields in this order.
struct VolumeStat {
  uint64_t f_bsize;
  uint64_t f_frsize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  uint64_t f_favail;
  uint64_t f_fsid;
  uint64_t f_flag;
};

// FUSE 2.x file information: `fh` carries the file system's handle (a `DirHandle` for folders).
struct fuse_file_info {
  int flags;
  unsigned long fh_old;
  int writepage;
  unsigned int direct_io : 1;
  unsigned int keep_cache : 1;
  unsigned int flush : 1;
  unsigned int padding : 29;
  uint64_t fh;
  uint64_t lock_owner;
};

struct fuse_conn_info;  // never looked into: `init` ignores it
struct utimbuf64 {
  int64_t actime;
  int64_t modtime;
};

// The readdir filler: (buffer, entry name, its stat record, offset of the next entry) -> non-zero
// when the buffer is full.
using fuse_fill_dir_t = int (*)(void* buf, const char* name, const FileStat* stbuf, off64 off);

struct fuse_operations {
  int (*getattr)(const char*, FileStat*);
  int (*readlink)(const char*, char*, size_t);
  void* getdir;  // deprecated in FUSE 2.x; always null
  int (*mknod)(const char*, mode16_t, uint32_t);
  int (*mkdir)(const char*, mode16_t);
  int (*unlink)(const char*);
  int (*rmdir)(const char*);
  int (*symlink)(const char*, const char*);
  int (*rename)(const char*, const char*);
  int (*link)(const char*, const char*);
  int (*chmod)(const char*, mode16_t);
  int (*chown)(const char*, int16_t, int16_t);
  int (*truncate)(const char*, off64);
  int (*utime)(const char*, utimbuf64*);
  int (*open)(const char*, fuse_file_info*);
  int (*read)(const char*, char*, size_t, off64, fuse_file_info*);
  int (*write)(const char*, const char*, size_t, off64, fuse_file_info*);
  int (*statfs)(const char*, VolumeStat*);
  int (*flush)(const char*, fuse_file_info*);
  int (*release)(const char*, fuse_file_info*);
  int (*fsync)(const char*, int, fuse_file_info*);
  int (*setxattr)(const char*, const char*, const char*, size_t, int);
  int (*getxattr)(const char*, const char*, char*, size_t);
  int (*listxattr)(const char*, char*, size_t);
  int (*removexattr)(const char*, const char*);
  int (*opendir)(const char*, fuse_file_info*);
  int (*readdir)(const char*, void*, fuse_fill_dir_t, off64, fuse_file_info*);
  int (*releasedir)(const char*, fuse_file_info*);
  int (*fsyncdir)(const char*, int, fuse_file_info*);
  void* (*init)(fuse_conn_info*);
  void (*destroy)(void*);
  int (*access)(const char*, int);
  int (*create)(const char*, mode16_t, fuse_file_info*);
  int (*ftruncate)(const char*, off64, fuse_file_info*);
  int (*fgetattr)(const char*, FileStat*, fuse_file_info*);
  int (*lock)(const char*, fuse_file_info*, int, void*);
  int (*utimens)(const char*, const timespec*);
  int (*bmap)(const char*, size_t, uint64_t*);
};

static_assert(sizeof(fuse_operations) == 38 * sizeof(void*), "FUSE 2.6 layout: 38 entries");

}  // namespace fuse2

// The table (zero-filled until `install_fuse_operations`) and its size for the mount routine.
extern fuse2::fuse_operations fs_operations;
constexpr size_t fs_operations_size = sizeof(fuse2::fuse_operations);

// Stores the process-wide `Qorm` (nullptr clears it) and fills the table. Called once by main after
// `Qorm::init`, before the mount routine; tests call it per drive they build.
void install_fuse_operations(Qorm* qorm);
// The `Qorm` the entries forward to, or nullptr.
Qorm* installed_qorm();
