#include "fs/fs_operations.h"

#include <atomic>
#include <cstdlib>

#include "core/parent_channel.h"
#include "fs/qorm.h"

fs::fuse_operations fs_operations{};

namespace {

std::atomic<Qorm*> g_qorm{nullptr};

Qorm& q() { return *g_qorm.load(std::memory_order_acquire); }

using fs::fuse_file_info;

int fs_getattr(const char* path, struct stat* st) { return q().getattr_(path, st); }
int fs_readlink(const char*, char*, size_t) { return q().nop_(); }
int fs_mknod(const char*, mode_t, dev_t) { return q().nop_(); }
int fs_mkdir(const char* path, mode_t mode) { return q().mkdir_(path, mode); }
int fs_unlink(const char* path) { return q().unlink_(path); }
int fs_rmdir(const char* path) { return q().rmdir_(path); }
int fs_link(const char*, const char*) { return q().nop_(); }
int fs_rename(const char* from, const char* to) { return q().rename_(from, to); }
int fs_chmod(const char*, mode_t) { return q().nop_(); }
int fs_chown(const char*, uid_t, gid_t) { return q().chown_(); }
int fs_truncate(const char* path, off_t length) { return q().truncate_(path, length); }
int fs_open(const char* path, fuse_file_info* fi) { return q().open_(path, fi); }
int fs_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return q().read_(path, buf, size, offset, fi);
}
int fs_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return q().write_(path, buf, size, offset, fi);
}
int fs_statfs(const char* path, struct statvfs* st) { return q().statfs_(path, st); }
int fs_flush(const char* path, fuse_file_info* fi) { return q().flush_(path, fi); }
int fs_release(const char* path, fuse_file_info* fi) { return q().release_(path, fi); }
int fs_fsync(const char*, int, fuse_file_info*) { return q().nop_(); }
int fs_opendir(const char* path, fuse_file_info* fi) { return q().opendir_(path, fi); }
int fs_readdir(const char* path, void* buf, fs::fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi) {
  return q().readdir_(path, buf, filler, offset, fi);
}
int fs_releasedir(const char* path, fuse_file_info* fi) { return q().releasedir_(path, fi); }
void* fs_init(fs::fuse_conn_info*) {
  if (ParentChannel* n = ParentChannel::instance()) n->start_server();
  return nullptr;
}
void fs_destroy(void*) { std::exit(0); }
int fs_access(const char*, int) { return q().nop_(); }
int fs_create(const char* path, mode_t mode, fuse_file_info* fi) { return q().create_(path, mode, fi); }
int fs_ftruncate(const char* path, off_t length, fuse_file_info* fi) { return q().ftruncate_(path, length, fi); }
int fs_fgetattr(const char* path, struct stat* st, fuse_file_info* fi) { return q().fgetattr_(path, st, fi); }
int fs_utimens(const char* path, const timespec* tv) { return q().utimens_(path, tv); }

}  // namespace

void install_fuse_operations(Qorm* qorm) {
  g_qorm.store(qorm, std::memory_order_release);
  fs::fuse_operations& t = fs_operations;
  t = fs::fuse_operations{};
  if (qorm == nullptr) return;
  t.getattr = fs_getattr;
  t.readlink = fs_readlink;
  t.mknod = fs_mknod;
  t.mkdir = fs_mkdir;
  t.unlink = fs_unlink;
  t.rmdir = fs_rmdir;
  t.symlink = fs_link;
  t.rename = fs_rename;
  t.link = fs_link;
  t.chmod = fs_chmod;
  t.chown = fs_chown;
  t.truncate = fs_truncate;
  t.open = fs_open;
  t.read = fs_read;
  t.write = fs_write;
  t.statfs = fs_statfs;
  t.flush = fs_flush;
  t.release = fs_release;
  t.fsync = fs_fsync;
  t.opendir = fs_opendir;
  t.readdir = fs_readdir;
  t.releasedir = fs_releasedir;
  t.init = fs_init;
  t.destroy = fs_destroy;
  t.access = fs_access;
  t.create = fs_create;
  t.ftruncate = fs_ftruncate;
  t.fgetattr = fs_fgetattr;
  t.utimens = fs_utimens;
}

Qorm* installed_qorm() { return g_qorm.load(std::memory_order_acquire); }
