// Small operations on local files and folders, and the named streams kept beside a file.
//
// A named stream of a file (a few bytes the working copy keeps per cache file, such as the object id)
// is the sibling file literally named "<path>:<stream>". A stream never outlives its file: move and
// delete files that may carry streams with `rename_file` and `remove_file`, never with rename/unlink.
//
// Thread-safe as far as the file system is: no state of its own. Paths are plain local paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Fills `st` from the file's status; 0, or -1 (errno set) leaving `st` untouched.
int stat_file(const std::string& path, struct stat& st);
// Sets the file's length (growing with zeros); 0, or -errno (a missing file is -ENOENT, not success).
int truncate_file(const std::string& path, int64_t length);
// Sets both the access and the modification time of a file or folder to `times.second` (Unix seconds;
// `times.first` is not used); 1 on success, 0 when the path is missing or the times cannot be set.
int set_file_times(const std::string& path, std::pair<int64_t, int64_t> times);

// Zeroes `buffer[0, length)` and reads up to `length` bytes of the file's named stream `stream`;
// the count read, 0 when the stream does not exist or the name is not a plain name.
size_t read_file(const std::string& path, const std::string& stream, char* buffer, size_t length);
// Replaces the content of the file's named stream `stream` with `data`; the count written, 0 when the
// file itself does not exist, the stream cannot be written or the name is not a plain name.
size_t write_file(const std::string& path, const std::string& stream, const char* data, size_t length);
// The names of the file's streams (without "<path>:"), in no particular order.
std::vector<std::string> named_streams(const std::string& path);

// Deletes the file and its named streams; 0, or -errno of deleting the file (a missing file's leftover
// streams are deleted anyway; a file that cannot be deleted keeps its streams).
int remove_file(const std::string& path);
// Renames `from` to `to` (replacing it) and carries `from`'s named streams along; streams of a replaced
// `to` are deleted. 0, or -errno of renaming the file (then nothing has changed).
int rename_file(const std::string& from, const std::string& to);

// The whole content of a small local file; "" when it cannot be read.
std::string read_text_file(const std::string& path);
// Replaces a small local file's content through a file written beside it and renamed over, so that a
// crash leaves the old content or the new, never half.
void write_text_file(const std::string& path, const std::string& text);

// Creates one folder (mode 0755 less the umask); 0, or -1 with errno set (also when it exists).
int mkdir(const std::string& path);
// Creates every missing folder of `path` (one trailing "/" ignored); the result of creating the last
// one: 0 when it was made, -1 with errno set otherwise (EEXIST when it already existed; "" gives -1).
int mkdir_p(const std::string& path);
