// A small file system of its own (tmpfs) mounted over a folder, to meet a full disk for real: writes
// fail there with ENOSPC as they do on a full local disk, with nothing of the code under test replaced.
#pragma once

#include <string>

namespace testing_support {

class SmallDisk {
 public:
  // Mounts a tmpfs of `options` (as mount(8) takes them: "size=2m,nr_inodes=64") over `folder`, which is
  // made when missing. Mounting needs CAP_SYS_ADMIN: without it `mounted()` is false and `why()` says so.
  SmallDisk(std::string folder, const std::string& options);
  // Unmounts; lazily when something still holds a file there.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes every block left with a file of its own, until a write fails with ENOSPC.
  void fill_blocks();
  // Takes every inode left with empty files of its own.
  void fill_inodes();
  // Deletes what `fill_blocks` and `fill_inodes` made: the space is there again.
  void make_room();

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
  int fillers_ = 0;
};

}  // namespace testing_support
