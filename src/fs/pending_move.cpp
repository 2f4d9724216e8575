#include "fs/pending_move.h"

#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "core/connection.h"
#include "core/helpers.h"
#include "fs/file_table.h"
#include "platform/clock.h"

namespace pending_move {

namespace {
constexpr const char* kRenameFrom = "rename_from";  // then the follow-up character, then the source
constexpr size_t kPrefix = 11;
}  // namespace

Op op_of(const std::string& operation) {
  if (operation.empty()) return Op::None;
  if (operation == "write") return Op::Write;
  if (operation == "unlink") return Op::Unlink;
  if (operation == "rename_src") return Op::RenameSrc;
  if (operation == "write_error") return Op::WriteError;
  if (operation == "write_streaming") return Op::WriteStreaming;
  if (operation == "rename" || operation.starts_with(kRenameFrom)) return Op::Rename;
  return Op::Other;
}

std::string rename_operation(const std::string& source, char follow) {
  return std::string(kRenameFrom) + follow + source;
}

bool is_rename(const std::string& operation) { return operation == "rename" || operation.starts_with(kRenameFrom); }

std::string rename_source(const std::string& operation) {
  return operation.starts_with(kRenameFrom) && operation.size() > kPrefix + 1 ? operation.substr(kPrefix + 1)
                                                                               : std::string();
}

char rename_follow(const std::string& operation) {
  return operation.starts_with(kRenameFrom) && operation.size() > kPrefix ? operation[kPrefix] : ':';
}

std::vector<std::string> sent_to(const RepoObject& row) {
  std::vector<std::string> out;
  if (!row.etag.starts_with(kMoveSent)) return out;
  std::istringstream lines(row.etag.substr(std::string_view(kMoveSent).size()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void set_sent_to(RepoObject& row, const std::vector<std::string>& names) {
  row.etag = kMoveSent;
  for (const std::string& n : names) row.etag += n + "\n";
}

std::string hidden_key(const std::string& path, const std::string& tag, const std::string& below) {
  return path + kHidden + tag + below;
}

std::string remote_path(const std::string& key) {
  std::string path = key;
  // Hidden rows can be hidden again below another hidden name ("/d:replaced-t/x:replaced-u").
  for (size_t at; (at = path.find(kHidden)) != std::string::npos;) {
    const size_t rest = path.find('/', at);
    path = path.substr(0, at) + (rest == std::string::npos ? std::string() : path.substr(rest));
  }
  return path;
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::string remote_location(const FileTable& table, const std::string& path) {
  // Whether a pending move takes the object at `at` away: the remote side still holds that object there.
  auto leaving = [&](const std::string& at) { return table.has_key(at); };
  // Moves name their source where the remote side has it. Rows written before that named it by the
  // path here, below a folder whose own move was not sent yet (a file moved within a moved folder):
  // such a source, a placeholder's path, is followed in turn, except where a name still holds an object
  // on its way out.
  std::string location = path;
  for (int step = 0; step < 64; ++step) {
    if (step > 0) {
      const RepoObject* held = table.find(location);
      if (held == nullptr || op_of(held->operation) != Op::RenameSrc) break;
    }
    std::string next;
    // A source below the moving row's own path is no path here (no object was ever inside itself): it
    // is where the remote side has it, though a placeholder may stand under the same name here.
    bool remote = false;
    for (std::string at = location; !at.empty() && at != "/"; at = parent_path(at)) {
      const RepoObject* row = table.find(at);
      const std::string source = row != nullptr ? rename_source(row->operation) : std::string();
      if (source.empty() || (step > 0 && leaving(at))) continue;
      next = source + location.substr(at.size());
      remote = below(source, at);
      break;
    }
    if (next.empty() || next == location) break;
    location = next;
    if (remote) break;
  }
  return location;
}

std::string remote_location(Rows& rows, const std::string& path) {
  std::lock_guard lock(rows.files_mutex());
  return remote_location(rows.files(), path);
}

std::string move_target(Rows& rows, const std::string& key) {
  const std::string name = remote_path(key);
  const std::string folder = parent_path(name);
  if (folder == "/" || folder == name) return name;
  return remote_location(rows, folder) + name.substr(folder.size());
}

std::string held_at(Rows& rows, const std::string& key) {
  const size_t hidden = key.find(kHidden);
  if (hidden == std::string::npos) return remote_location(rows, key);
  // Only the folders above the hidden name can be on their way elsewhere: a row that took the name
  // itself says nothing of where this object is.
  const size_t folder = key.rfind('/', hidden);
  const std::string name = remote_path(key);
  return folder == 0 ? name : remote_location(rows, key.substr(0, folder)) + name.substr(folder);
}

std::string carried_to(Rows& rows, const std::string& at) {
  std::lock_guard lock(rows.files_mutex());
  // The nearest such folder: its move takes the object along wherever the folders above it go.
  std::string source;
  std::string carried;
  for (const auto& [key, row] : rows.files().waiting()) {  // a move is an operation: the row waits
    const std::string from = rename_source(row.operation);
    if (below(at, from) && from != remote_path(key) && from.size() > source.size()) {
      source = from;
      carried = remote_path(key) + at.substr(from.size());
    }
  }
  return carried;
}

bool maybe_sent(const RepoObject& row) {
  return is_temp_id(row.id) && (row.etag == kSent || row.etag.starts_with(kMoveSent));
}

bool in_folder_taken_away(const FileTable& table, const std::string& key) {
  for (std::string at = parent_path(key); !at.empty() && at != "/"; at = parent_path(at)) {
    const RepoObject* folder = table.find(at);
    if (folder != nullptr && op_of(folder->operation) == Op::Unlink && folder->dirty != 0 &&
        !sent_to(*folder).empty() &&
        remote_location(table, at) != remote_path(at)) {
      return true;
    }
  }
  return false;
}

bool maybe_remote(const RepoObject& row, const Connection& connection) {
  return !is_temp_id(row.id) || (maybe_sent(row) && !connection.uses_root_path);
}

std::pair<std::string, RepoObject> find_placeholder(Rows& rows, const std::string& source) {
  std::lock_guard lock(rows.files_mutex());
  // A placeholder stands for the object where the remote side holds it: below a folder still on its way
  // elsewhere, that is under the folder's old name; a hidden one (its name taken over since) holds it
  // under the name it hides.
  // One held there by where its folders are now comes first: a hidden one named after the source may
  // lie in a folder on its way elsewhere, holding an object below that folder's old name.
  for (const bool by_name : {false, true}) {
    auto holds = [&](const std::string& key) {
      return by_name ? key.find(kHidden) != std::string::npos && remote_path(key) == source
                     : held_at(rows, key) == source;
    };
    FileTable& table = rows.files();
    const RepoObject* row = table.find(source);
    if (row != nullptr && op_of(row->operation) == Op::RenameSrc && holds(source)) {
      return {source, *row};
    }
    for (const std::string& key : table.keys_with_prefix(source + kHidden)) {
      const RepoObject* r = table.find(key);
      if (r != nullptr && op_of(r->operation) == Op::RenameSrc && holds(key)) return {key, *r};
    }
    for (const auto& [key, r] : table.waiting()) {  // a placeholder has an operation: it waits
      if (op_of(r.operation) == Op::RenameSrc && key != source && holds(key)) return {key, r};
    }
  }
  return {};
}

std::string delete_at_source(Rows& rows, const std::string& source, const RepoObject& row, const std::string& tag) {
  auto [at, held] = find_placeholder(rows, source);
  RepoObject gone = at.empty() ? row : held;
  if (at.empty()) at = hidden_key(source, tag);
  gone.id = row.id;
  gone.isdir = row.isdir;
  gone.operation = "unlink";
  gone.deleted = 1;
  gone.dirty = platform::unix_now();
  rows.store_row(at, gone);
  return at;
}

void take_deletions_away(Rows& rows, const std::string& path,
                         const std::vector<std::pair<std::string, RepoObject>>& below, const std::string& tag,
                         const std::function<std::string(std::string_view)>& where) {
  struct MovingIn {
    std::string key;
    RepoObject row;
    // Where the object is deleted (`delete_at_source`): its placeholder, which knows where an object
    // stepped aside to, or a new hidden row. A placeholder below `path` moves along here itself.
    std::string home;
  };
  std::vector<MovingIn> moving_in;
  std::vector<std::pair<size_t, std::string>> placeholders_below;  // moving in, and the placeholder below `path`
  for (const auto& [key, r] : below) {
    if (!is_rename(r.operation) || rename_source(r.operation).empty()) continue;
    const std::string source = rename_source(r.operation);
    const std::string held = find_placeholder(rows, source).first;
    const bool kept = !held.empty() && held != path && !pending_move::below(held, path);
    if (!held.empty() && pending_move::below(held, path)) placeholders_below.emplace_back(moving_in.size(), held);
    moving_in.push_back({key, r, kept ? held : hidden_key(source, tag)});
  }
  // The innermost object moving in holds the row (keys come in order, outer folders first).
  auto moved_in = [&](const std::string& at) -> std::optional<std::string> {
    std::optional<std::string> to;
    for (const MovingIn& m : moving_in) {
      if (at == m.key) {
        to = std::string();
      } else if (at.starts_with(m.key + "/")) {
        to = m.home + at.substr(m.key.size());
      }
    }
    return to;
  };
  // Where a row below `path` goes. `where` may name a row below `path` too (the placeholder of the
  // folder's own object, inside an object moving in): the row goes where that one goes.
  auto destination = [&](const std::string& key) {
    std::string to = moved_in(key).value_or(where(std::string_view(key).substr(path.size())));
    if (to.starts_with(path + "/")) to = moved_in(to).value_or(to);
    return to;
  };
  // An object moving in whose placeholder lies below `path` too is deleted where that placeholder goes,
  // and what lies in it with it: under a fresh name of its source, it would sit below whatever holds the
  // names above that source on the drive now (a new folder made there), and go wherever that goes.
  // (A placeholder may lie in another such object: settled once no home changes.)
  for (size_t round = 0, changed = 1; changed != 0 && round <= placeholders_below.size(); ++round) {
    changed = 0;
    for (const auto& [i, held] : placeholders_below) {
      std::string to = destination(held);
      if (to.empty() || to.starts_with(path + "/") || to == moving_in[i].home) continue;
      moving_in[i].home = std::move(to);
      ++changed;
    }
  }
  for (const auto& [key, r] : below) {
    rows.remove_row(key);
    if (const std::string to = destination(key); !to.empty()) rows.store_row(to, r);
  }
  // Once the placeholders below went along: an object's own may be one of them.
  for (const MovingIn& m : moving_in) delete_at_source(rows, rename_source(m.row.operation), m.row, tag);
}

std::string folder_going(Rows& rows, const Connection& connection, const std::string& source,
                         const std::string& target) {
  if (connection.uses_root_path) return {};  // by id, the move goes first and the folder after
  std::lock_guard lock(rows.files_mutex());
  // Folders deleted under hidden names, where the remote side holds them (a hidden row may have gone
  // along with a folder moved here whose own move is still pending).
  std::set<std::string> going;
  for (const auto& [key, r] : rows.files()) {
    if (op_of(r.operation) == Op::Unlink && r.isdir && r.dirty != 0 && key.find(kHidden) != std::string::npos) {
      going.insert(held_at(rows, key));
    }
  }
  for (std::string folder = parent_path(source); !folder.empty() && folder != "/"; folder = parent_path(folder)) {
    if ((target.empty() || folder == target || target.starts_with(folder + "/")) && going.count(folder) != 0) {
      return folder;
    }
  }
  return {};
}

}  // namespace pending_move
