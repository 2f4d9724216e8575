// The namespace operations of the working copy, not in place yet: each answers -ENOSYS, which the
// driver side reports as "not supported". Folder creation, rename, removal and volume statistics
// replace this file (file contents are in working_copy_io.cpp).
#include <cerrno>

#include "fs/working_copy.h"

int WorkingCopy::mkdir_(const std::string&, mode_t) { return -ENOSYS; }
int WorkingCopy::rename_(const std::string&, const std::string&) { return -ENOSYS; }
int WorkingCopy::rmdir_(const std::string&) { return -ENOSYS; }
int WorkingCopy::unlink_(const std::string&) { return -ENOSYS; }
int WorkingCopy::statfs_(const std::string&, struct statvfs*) { return -ENOSYS; }
