// The data and namespace operations of the working copy, not in place yet: each answers -ENOSYS, which
// the driver side reports as "not supported". The read/write/open paths, folder creation, rename,
// removal and volume statistics replace this file.
#include <cerrno>

#include "fs/working_copy.h"

int WorkingCopy::open_(const std::string&, fuse2::fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::create_(const std::string&, fuse2::mode16_t, fuse2::fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::read_(const std::string&, char*, size_t, int64_t, fuse2::fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::write_(const std::string&, const char*, size_t, int64_t, fuse2::fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::flush_(const std::string&) { return -ENOSYS; }
int WorkingCopy::release_(const std::string&, fuse2::fuse_file_info*) { return -ENOSYS; }
int WorkingCopy::truncate_(const std::string&, int64_t) { return -ENOSYS; }
int WorkingCopy::utimens_(const std::string&, const timespec*) { return -ENOSYS; }
int WorkingCopy::mkdir_(const std::string&, fuse2::mode16_t) { return -ENOSYS; }
int WorkingCopy::rename_(const std::string&, const std::string&) { return -ENOSYS; }
int WorkingCopy::rmdir_(const std::string&) { return -ENOSYS; }
int WorkingCopy::unlink_(const std::string&) { return -ENOSYS; }
int WorkingCopy::statfs_(const std::string&, fuse2::VolumeStat*) { return -ENOSYS; }
