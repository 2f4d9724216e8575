#include "fs/pending_move.h"

#include <sstream>
#include <string_view>

#include "core/helpers.h"
#include "fs/file_table.h"

namespace pending_move {

namespace {
constexpr const char* kRenameFrom = "rename_from";  // then the follow-up character, then the source
constexpr size_t kPrefix = 11;
}  // namespace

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
      if (held == nullptr || held->operation != "rename_src") break;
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

}  // namespace pending_move
