// How a FILES row names a move the queue has still to send, and what that means for where the remote
// side holds an object meanwhile. The queue writes this encoding; the table indexes rows by it, and the
// merge and the working copy read it: this is the one place that knows it.
#pragma once

#include <string>
#include <vector>

#include "core/repo_object.h"

class FileTable;

namespace pending_move {

// The operation of a row moved here from `source`. `follow`: ':' (nothing), '+' (upload) or '-' (delete)
// after the move.
std::string rename_operation(const std::string& source, char follow);
bool is_rename(const std::string& operation);
// The old path a rename operation carries ("" for the bare "rename").
std::string rename_source(const std::string& operation);
char rename_follow(const std::string& operation);

// Before each remote move call the move's placeholder row (at its source) notes the destination in its
// entity tag: `kMoveSent`, then every destination sent so far, one a line. When the process stops before
// the answer is noted, the object may be at any of them; the placeholder keeps the list when it becomes
// the object's deletion.
inline constexpr const char* kMoveSent = "__cvmoved__\n";
std::vector<std::string> sent_to(const RepoObject& row);
void set_sent_to(RepoObject& row, const std::vector<std::string>& names);

// A deletion whose name a move took over keeps its row under a hidden key: the path plus `kHidden`, a
// tag, and for rows below a replaced folder the rest of their path ("/d:replaced-t/x").
inline constexpr const char* kHidden = ":replaced-";
std::string hidden_key(const std::string& path, const std::string& tag, const std::string& below = {});
// The path on the remote side of a row's key (the key itself unless it is hidden).
std::string remote_path(const std::string& key);
// Whether `path` lies below `folder` (not at it).
bool below(const std::string& path, const std::string& folder);

// Where the remote side holds the entry at `path` now: under its old name while a move of the entry or
// of a folder above it has not been sent yet. `table` is FILES, indexed by `rename_source`; the caller
// holds its mutex.
std::string remote_location(const FileTable& table, const std::string& path);

}  // namespace pending_move
