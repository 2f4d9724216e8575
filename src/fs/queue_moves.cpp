// The operation queue's moves: op_process_rename and the rules that recover a move whose call failed or
// went unanswered (the process stopped before it noted the answer), and the search for objects such
// calls may have taken elsewhere.
#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "core/connection.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/files_db.h"
#include "fs/operation_queue.h"
#include "fs/pending_move.h"
#include "fs/queue_internal.h"
#include "platform/clock.h"

using namespace pending_move;  // NOLINT: the queue speaks this encoding throughout
using namespace queue_internal;  // NOLINT

namespace {

constexpr int kRenameAttempts = 3;

// The row still carries the move that was taken from `source`; a write that came in meanwhile may
// have added an upload to it.
bool same_move(const std::string& current, const std::string& taken, const std::string& source) {
  return current == taken || (current.starts_with("rename_from") && pending_move::rename_source(current) == source);
}

// A move that is done, or needs no call: what it carried is left, an upload or a deletion.
void after_move(RepoObject& r) {
  const char follow = pending_move::rename_follow(r.operation);
  r.operation = follow == '+' ? "write" : follow == '-' ? "unlink" : "";
  if (follow == '-') r.deleted = 1;
  r.dirty = r.operation.empty() ? 0 : platform::unix_now();
}

}  // namespace

std::pair<std::string, RepoObject> OperationQueue::placeholder_of(const std::string& source) {
  return find_placeholder(db_, source);
}

void OperationQueue::note_move_sent(const std::string& source, const std::string& target) {
  if (connection_.uses_root_path) return;  // moves go by id there, whatever the path
  const std::string key = placeholder_of(source).first;
  if (key.empty()) return;
  update_row(key, [&](RepoObject& r) {
    if (op_of(r.operation) != Op::RenameSrc) return false;
    std::vector<std::string> sent = pending_move::sent_to(r);
    if (std::find(sent.begin(), sent.end(), target) != sent.end()) return false;
    sent.push_back(target);
    pending_move::set_sent_to(r, sent);
    return true;
  });
}

std::string OperationQueue::moved_to(const RepoObject& row, const std::string& besides) {
  if (connection_.uses_root_path) return {};
  // The latest call first: one sent later took the object on from an earlier name, which a new object
  // (a folder made there once the object stepped aside) may hold now.
  std::vector<std::string> sent_to = pending_move::sent_to(row);
  std::reverse(sent_to.begin(), sent_to.end());
  for (const std::string& sent : sent_to) {
    if (sent != besides && remote_exists(sent)) return sent;
  }
  // A lost call of a folder above the destination may have taken the object on from there.
  for (const std::string& sent : sent_to) {
    if (std::string at = carried_away(sent, besides); !at.empty()) return at;
  }
  return {};
}

std::string OperationQueue::lost_at(const std::string& source, const std::string& besides) {
  if (std::string moved = moved_to(placeholder_of(source).second, besides); !moved.empty()) return moved;
  return carried_away(source, besides);
}

std::string OperationQueue::carried_away(const std::string& source, const std::string& besides, int hops) {
  if (connection_.uses_root_path) return {};
  // A folder deleted since keeps, in its deletion row (its key given too), the names its own lost move
  // calls went to.
  auto sent_of = [&](const std::string& folder) {
    std::pair<std::string, std::vector<std::string>> out{"", pending_move::sent_to(placeholder_of(folder).second)};
    if (!out.second.empty()) return out;
    std::lock_guard lock(db_.table_mutex("FILES"));
    for (const auto& [key, r] : db_.table("FILES")) {
      if (op_of(r.operation) == Op::Unlink && r.isdir != 0 && held_at(db_, key) == folder) {
        if (out.second = pending_move::sent_to(r); !out.second.empty()) {
          out.first = key;
          break;
        }
      }
    }
    return out;
  };
  for (std::string folder = parent_path(source); !folder.empty() && folder != "/"; folder = parent_path(folder)) {
    const auto [deletion, sent_to] = sent_of(folder);
    for (const std::string& sent : sent_to) {
      const std::string at = sent + source.substr(folder.size());
      if (at == besides) continue;
      if (remote_exists(at)) {
        if (!deletion.empty()) deleted_folder_found(deletion, sent);
        return at;
      }
      // The folder it went into may have been taken on by a lost call of its own (bounded: sent names
      // can lead back).
      if (std::string on = hops < 4 ? carried_away(at, besides, hops + 1) : std::string(); !on.empty()) return on;
    }
  }
  return {};
}

void OperationQueue::deleted_folder_found(const std::string& key, const std::string& at) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  const std::string tag = random_hex(8);
  const std::string was = held_at(db_, key);
  std::vector<std::string> keys = db_.table("FILES").keys_with_prefix(key + "/");
  keys.insert(keys.begin(), key);
  for (const std::string& from : keys) {
    auto [found, r] = db_.get_entry(from);
    if (!found) continue;
    // Where the folder is is known now: its deletion waits on no lost call any more (still sent).
    if (from == key) pending_move::set_sent_to(r, {});
    db_.remove(from);
    db_.put(hidden_key(at, tag, from.substr(key.size())), r, true);
  }
  follow_moves(was, at);
  transaction.commit();
  core::http_log()->info("Deleted folder %v found at %v", remote_path(key), at);
}

void OperationQueue::finish_rename(const RepoObject& taken, const std::string& path, const std::string& source,
                                   const std::string& target) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  auto [present, current] = db_.get_entry(path);
  if (present && same_move(current.operation, taken.operation, source)) {
    after_move(current);
    db_.put(path, current, true);
  }
  if (!connection_.preserves_mtime) {
    // Stores that move by copying stamp the copies with the time of the move: not a change of content.
    const int64_t now = platform::unix_now();
    std::vector<std::string> moved{path};
    if (taken.isdir) moved = db_.table("FILES").keys_with_prefix(path + "/");
    for (const std::string& key : moved) {
      auto [found, r] = db_.get_entry(key);
      if (!found || r.isdir || r.deleted) continue;
      r.last_poll = now;
      db_.put(key, r, true);
    }
  }
  // The store may list the object under its old name for a while yet, and not under its new one.
  db_.own_changes().note_sent(path, nullptr, taken.isdir != 0);
  const std::string key = placeholder_of(source).first;
  db_.own_changes().note_sent(key.empty() ? source : key, &taken, taken.isdir != 0);
  if (!key.empty()) db_.remove(key);
  if (taken.isdir) follow_folder(source, target);
  transaction.commit();
}

void OperationQueue::move_found_nothing(const RepoObject& taken, const std::string& path, const std::string& source) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  auto [present, current] = db_.get_entry(path);
  if (present && same_move(current.operation, taken.operation, source)) {
    const bool has_content = current.isdir != 0 || (!current.cache_file.empty() && current.cached_size >= current.size);
    if (has_content && rename_follow(current.operation) != '-') {
      send_anew(path, current);
    } else {
      db_.remove(path);
    }
  }
  if (const std::string key = placeholder_of(source).first; !key.empty()) db_.remove(key);
}

void OperationQueue::follow_moves(const std::string& source, const std::string& target) {
  std::vector<std::pair<std::string, RepoObject>> rewritten;
  auto below_source = [&](const std::string& s) {
    return s.size() > source.size() && s.compare(0, source.size() + 1, source + "/") == 0;
  };
  for (const auto& [p, r] : db_.table("FILES")) {
    const std::string s = rename_source(r.operation);
    const std::vector<std::string> sent = pending_move::sent_to(r);
    if (!below_source(s) && std::none_of(sent.begin(), sent.end(), below_source)) continue;
    RepoObject copy = r;
    if (below_source(s)) copy.operation = rename_operation(target + s.substr(source.size()), rename_follow(r.operation));
    if (!sent.empty()) {
      // So do the names where unanswered move calls may have taken objects.
      std::vector<std::string> moved_sent;
      for (const std::string& at : sent) moved_sent.push_back(below_source(at) ? target + at.substr(source.size()) : at);
      pending_move::set_sent_to(copy, moved_sent);
    }
    rewritten.emplace_back(p, copy);
  }
  for (const auto& [p, r] : rewritten) db_.put(p, r, true);
}

void OperationQueue::follow_folder(const std::string& source, const std::string& target) {
  follow_moves(source, target);
  // Deletions still pending below the old name went with the folder; where a row holds that name
  // here, under a hidden name beside it. Not those below a folder still to be moved there: their name
  // is where that move takes them.
  FileTable& table = db_.table("FILES");
  auto arriving = [&](const std::string& key) {
    for (std::string at = parent_path(key); !at.empty() && at != "/"; at = parent_path(at)) {
      if (const RepoObject* r = table.find(at); r != nullptr && is_rename(r->operation)) return true;
    }
    return false;
  };
  for (const std::string& key : table.keys_with_prefix(source + "/")) {
    const RepoObject* r = table.find(key);
    if (r == nullptr || op_of(r->operation) != Op::Unlink || !r->deleted || arriving(key)) continue;
    const RepoObject gone = *r;
    std::string to = target + key.substr(source.size());
    if (table.find(to) != nullptr) to = hidden_key(remote_path(to), random_hex(8));
    db_.remove(key);
    db_.put(to, gone, true);
  }
}

bool OperationQueue::step_aside(const std::string& path, const std::string& beside) {
  std::string other;
  RepoObject moving;
  std::string source = path;  // the pending move's source
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    // Leaving a folder that goes: also an object that comes back to its own name (in the new folder).
    for (const auto& [p, r] : db_.table("FILES")) {
      if ((p != path || !beside.empty()) && r.operation.starts_with("rename_from") &&
          rename_source(r.operation) == path) {
        other = p;
        moving = r;
        break;
      }
    }
    // Else an object an unanswered call may have moved here, on its way elsewhere now (not one whose
    // move comes here: that call did its move).
    for (const auto& [p, r] : db_.table("FILES")) {
      if (!other.empty()) break;
      if (p == path || !r.operation.starts_with("rename_from") || move_target(db_, p) == path) continue;
      const std::vector<std::string> sent = pending_move::sent_to(placeholder_of(rename_source(r.operation)).second);
      if (std::find(sent.begin(), sent.end(), path) == sent.end()) continue;
      other = p;
      moving = r;
      source = rename_source(r.operation);
    }
  }
  if (other.empty()) return true;
  // Still at its source, or in its folder where a lost call of that folder's own move took it: the call
  // never took it here.
  if (source != path &&
      (connection_.uses_root_path || remote_exists(source) || !carried_away(source, path).empty())) {
    return true;
  }
  const std::string near = beside.empty() ? path : beside;
  std::string aside = near + ".~" + random_hex(8);
  const std::string folder_id = parent_id_of(path, true);
  const std::string aside_folder_id = near == path ? folder_id : parent_id_of(near, true);
  // Noted first: when the process stops before the answer, the object is looked for there.
  note_move_sent(source, aside);
  connection_.sleep_for_rate();
  ConnectionResult result = connection_.rename(path, moving.id, folder_id, aside, aside_folder_id, moving.isdir != 0);
  if (!result.ok()) {
    if (result.code == RESULT_TRANSPORT || connection_.uses_root_path || remote_exists(path)) {
      core::http_log()->info("Cannot move %v aside: %v", path, result.code);
      return false;
    }
    if (source != path) return true;  // not here after all: the move goes on from its source
    // The name is free already: an earlier call whose answer was lost took the object elsewhere (the
    // pending move goes on from there), or it is not on the remote side at all (a creation whose answer
    // was lost never reached it). Then the move has nothing to move, and a new object may take the name.
    const std::string earlier = lost_at(path, path);
    if (earlier.empty()) {
      move_found_nothing(moving, other, path);
      return true;
    }
    aside = earlier;
  }
  core::http_log()->info("Moved %v aside to %v", path, aside);
  note_found_at(other, moving, source, path, aside);
  return true;
}

void OperationQueue::note_found_at(const std::string& other, const RepoObject& moving, const std::string& source,
                                   const std::string& path, const std::string& aside) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FilesDB::Transaction transaction(db_);
  const bool moved = update_row(other, [&](RepoObject& r) {
    if (!r.operation.starts_with("rename_from") || rename_source(r.operation) != source) return false;
    r.operation = rename_operation(aside, rename_follow(r.operation));
    return true;
  });
  // The object's place is known now. A placeholder kept beside the name goes along to the new name, with
  // no move call noted yet: the move from there notes its calls in it, for a restart to look where they
  // went. Keyed by the path here of the folder that holds it, which a pending move of that folder may
  // have taken elsewhere: a new folder at the remote name is another one, and moves here without it.
  if (auto [key, held] = placeholder_of(source); moved && !key.empty() && key != path) {
    db_.remove(key);
    if (!pending_move::sent_to(held).empty()) pending_move::set_sent_to(held, {});  // still counts as sent, to nowhere yet
    const std::string here = carried_to(db_, aside);
    db_.put(hidden_key(here.empty() ? aside : here, random_hex(8)), held, true);
  }
  // Pending changes name what was below the folder by its source.
  if (moving.isdir) follow_folder(source, aside);
  transaction.commit();
}

int OperationQueue::op_process_rename(RepoObject row, std::string key, RepoObject second, std::string source) {
  if (row.operation.rfind("rename_from", 0) == 0) source = rename_source(row.operation);
  if (source.empty()) source = db_.find_rename_src(row.id).first;
  // The row's key; a hidden row (a move then deletion whose name a new entry took) moves the object to
  // its real name. Sent to where the remote side has the destination folder now: a move of that folder
  // still pending then carries the object to its name.
  Move m{row, key, second, source, move_target(db_, key), parent_id_of(remote_path(key), false)};
  const std::string away = moved_away_before(m);
  if (!away.empty()) {
    // Found elsewhere, by the remote side's word: the move goes from there, at the next pass. Until
    // this is noted, the folder it left waits for it to come back through it, and a new folder at that
    // folder's name (where the move goes) waits for that folder's deletion.
    note_found_at(key, row, m.source, m.source, away);
    return 0;
  }
  // A folder it lies in goes away while a new folder takes that name: then the object leaves it and
  // comes back (below).
  const std::string going = folder_going(db_, connection_, m.source, m.target);
  if ((m.source.empty() || m.source == m.target) && going.empty()) return move_needs_no_call(m);
  // A folder the object lies in goes away while the move brings the object back under that folder's
  // name (a new folder there, or the name itself): the object leaves it for a name beside it first, and
  // the move goes on from there once the folder is gone.
  if (!going.empty()) {
    if (!step_aside(m.source, going)) {
      put_off_move(m, kRetryDelay);
      return -1;
    }
    // Nothing was there to move aside (a creation whose answer was lost never reached the remote side):
    // the move goes on, and finds that out.
    if (!move_still_due(m)) return 0;
  }
  // A folder on its way here from elsewhere exists remotely already (the target names where it is now),
  // where objects go by path.
  if (is_temp_id(m.new_parent_id)) {
    const auto [has_parent, parent] = db_.get(parent_path(remote_path(key)));
    if (!has_parent || !is_rename(parent.operation) || connection_.uses_root_path) {
      // The destination folder is created first; the move follows at a later pass. An object in a folder
      // that goes leaves it for a name beside it meanwhile: that folder's deletion waits for the object,
      // and the new folder may wait for it too (for its name, or for a move onto a name above it).
      const std::string leaving =
          going.empty() ? folder_going(db_, connection_, m.source, "") : std::string();
      if (!leaving.empty() && !step_aside(m.source, leaving)) {
        put_off_move(m, kRetryDelay);
        return -1;
      }
      put_off_move(m, 1);
      return 0;
    }
  }
  // A folder on its way here that was made here may never have reached the remote side (the process
  // ended before its creation was answered): the move waits for that folder's own move, which makes it.
  if (m.target != remote_path(key) && folder_above_made_here(key) && !remote_exists(parent_path(m.target))) {
    put_off_move(m, 1);
    return 0;
  }
  // The folder the object leaves, by its row here (the placeholder went along with its entries).
  const auto [left, held] = placeholder_of(m.source);
  // Names earlier processes sent the object to: a name taken already says the move was done only if
  // a call went there.
  const std::vector<std::string> sent_before = pending_move::sent_to(held);
  m.sent_here = sent_before.empty() || std::find(sent_before.begin(), sent_before.end(), m.target) != sent_before.end();
  const std::string source_parent_id = parent_id_of(left.empty() ? m.source : remote_path(left), true);
  const bool paced = connection_.paces_own_calls != 0;
  if (!step_aside(m.target)) {
    put_off_move(m, kRetryDelay);
    return -1;
  }
  // Sent from its source (one found where an earlier call whose answer was lost took it went on from
  // there above).
  m.from = m.source;
  m.from_parent_id = source_parent_id;
  const int attempts = in_spell(key) ? 1 : kRenameAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    connection_.sleep_for_rate();
    note_move_sent(m.source, m.target);
    ConnectionResult result = call_move(m);
    // Failed from the source's name: a lost call of an earlier process may have taken the object on.
    if (!result.ok() && result.code != RESULT_TRANSPORT && !connection_.uses_root_path && m.from == m.source) {
      move_on_from_lost_call(m, result);
    }
    core::http_log()->info("Move %v to %v: %v", m.from, m.target, result.ok() ? 0 : result.code);
    // "Not found" by path: the object still at its source says the store refused the copy.
    if (result.code == RESULT_NOT_FOUND && !connection_.uses_root_path) {
      if (const std::optional<int> end = copy_refused(m, result)) return *end;
    }
    // A conflict or "not found": the object may be at the target already. Any other failure by path
    // (SFTP answers all alike): the source may be gone.
    if (!result.ok() && (result.code == RESULT_CONFLICT || result.code == RESULT_NOT_FOUND)) {
      target_name_taken(m, result);
    } else if (!result.ok() && result.code != RESULT_TRANSPORT && !connection_.uses_root_path) {
      source_gone(m, result);
    }
    if (const std::optional<int> end = settle_move(m, result)) return *end;
    if (!paced) connection_.back_off(static_cast<unsigned>(attempt));
    if (attempt == 2) {
      if (!paced) connection_.bump_sleep_baseline();
    }
    if (attempt + 1 == attempts) put_off_move(m, (paced ? 30 : 0) + kRetryDelay);
  }
  return -1;
}

bool OperationQueue::folder_above_made_here(const std::string& key) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  FileTable& table = db_.table("FILES");
  for (std::string at = parent_path(key); !at.empty() && at != "/"; at = parent_path(at)) {
    const RepoObject* folder = table.find(at);
    if (folder != nullptr && folder->dirty != 0 && is_rename(folder->operation) && is_temp_id(folder->id)) return true;
  }
  return false;
}

std::optional<int> OperationQueue::settle_move(const Move& m, const ConnectionResult& result) {
  if (result.ok()) {
    connection_.settle_sleep();
    clear_refusal(m.path);
    finish_rename(m.row, m.path, m.source, m.target);
    return 0;
  }
  if (result.code == RESULT_NOT_FOUND) {
    move_found_nothing(m.row, m.path, m.source);
    return 0;
  }
  // The remote side keeps another object at the destination: the move is undone here.
  if (result.code == RESULT_CONFLICT && undo_move(m)) return 0;
  if (result.refused() || result.code == RESULT_CONFLICT) {
    // Refused (a conflict the placeholder cannot undo included): tried again after a pause that
    // doubles with each refusal; the moves and changes that do not wait on this one go on.
    put_off_move(m, note_refusal(m.path, result, "Move"));
    return -1;
  }
  if (told_when_persisting(result)) {
    // A server error: the move steps aside, tried again a little later and told once it keeps failing.
    put_off_move(m, note_failure(m.path, result, "Move"));
    return -1;
  }
  return std::nullopt;  // no reply, or "try later": tried again at a slower pace
}

void OperationQueue::put_off_move(const Move& m, int delay) {
  update_row(m.path, [&](RepoObject& r) {
    if (!same_move(r.operation, m.row.operation, m.source)) return false;
    r.dirty = platform::unix_now() + delay;
    return true;
  });
}

// The row goes back to the source's name with what lies below it, and a change of the content is still
// sent, there.
bool OperationQueue::undo_move(const Move& m) {
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    auto [found, placeholder] = db_.get(m.source);
    auto [present, current] = db_.get_entry(m.path);
    if (!found || op_of(placeholder.operation) != Op::RenameSrc || !present ||
        !same_move(current.operation, m.row.operation, m.source)) {
      return false;
    }
    after_move(current);
    current.name = base_name(m.source);
    FilesDB::Transaction transaction(db_);
    db_.remove(m.path);
    db_.put(m.source, current, true);
    if (current.isdir) db_.rename_dir(m.path, m.source);
    db_.cache_files().move_fd(m.path, m.source);
    transaction.commit();
  }
  core::http_log()->info("Move of %v to %v undone", m.source, remote_path(m.path));
  clear_refusal(m.path);
  if (m.path.find("~$") == std::string::npos) background_message(remote_path(m.path));
  return true;
}

bool OperationQueue::move_still_due(const Move& m) {
  auto [present, current] = db_.get_entry(m.path);
  return present && same_move(current.operation, m.row.operation, m.source);
}

// Moved back to where it was: nothing to send, unless an unanswered call took the object elsewhere.
std::string OperationQueue::moved_away_before(const Move& m) {
  if (m.source.empty() || m.source != m.target || connection_.uses_root_path) return {};
  auto [key, held] = placeholder_of(m.source);
  if (key.empty() || pending_move::sent_to(held).empty() || remote_exists(m.source)) return {};
  return moved_to(held, m.source);
}

int OperationQueue::move_needs_no_call(const Move& m) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  const bool done = update_row(m.path, [&](RepoObject& r) {
    if (!same_move(r.operation, m.row.operation, m.source)) return false;
    after_move(r);
    return true;
  });
  if (const std::string key = placeholder_of(m.source).first; done && !key.empty() && key != m.path) db_.remove(key);
  return 0;
}

ConnectionResult OperationQueue::call_move(const Move& m) {
  return connection_.rename(m.from, m.second.id, m.from_parent_id, m.target, m.new_parent_id, m.row.isdir != 0);
}

// Not moved from its source by path (and the target not ours already): a move sent before the process
// stopped may have taken the object elsewhere; it goes on from there.
void OperationQueue::move_on_from_lost_call(Move& m, ConnectionResult& result) {
  if (m.sent_here && remote_exists(m.target)) return;
  const std::string key = placeholder_of(m.source).first;
  const std::string moved = !key.empty() && !remote_exists(m.source) ? lost_at(m.source, m.target) : std::string();
  if (moved.empty()) return;
  core::http_log()->info("%v was moved to %v before: moving it on from there", m.source, moved);
  m.from = moved;
  m.from_parent_id = parent_id_of(moved, true);
  connection_.sleep_for_rate();
  result = call_move(m);
}

// The store found no source (by path). Still at its source, the object was not moved, whatever the
// destination holds (a store that moves by copying found no source by the name it was sent, as a server
// that decodes that name otherwise does): undone here, so that the drive shows what the store holds.
std::optional<int> OperationQueue::copy_refused(const Move& m, const ConnectionResult& result) {
  const Lookup at_source = look_up(m.from);
  if (!at_source.listed.ok() && !at_source.folder_gone()) {
    put_off_move(m, kRetryDelay);  // where the object is cannot be told now
    return -1;
  }
  if (!at_source.entry) return std::nullopt;
  if (m.from == m.source && undo_move(m)) return 0;
  put_off_move(m, note_refusal(m.path, result, "Move"));
  return -1;
}

// A move that already happened (the process stopped before it noted it) is done: the object at the
// target is ours by its id, or (by path) where a call of ours went.
void OperationQueue::target_name_taken(const Move& m, ConnectionResult& result) {
  const Lookup at_target = look_up(parent_path(m.target), m.new_parent_id, base_name(m.target));
  if (at_target.entry && (connection_.uses_root_path ? at_target.entry->id == m.second.id : m.sent_here)) {
    result = ConnectionResult(*at_target.entry);
  }
}

// Servers that answer every failure alike (SFTP): without the source, the move either happened before
// the process stopped (the destination is there) or has nothing left to move.
void OperationQueue::source_gone(const Move& m, ConnectionResult& result) {
  if (remote_exists(m.from)) return;
  result = m.sent_here && remote_exists(m.target) ? ConnectionResult(ConnectionResultSuccess())
                                                  : ConnectionResult(ConnectionResultError(RESULT_NOT_FOUND));
}

bool OperationQueue::any_move_from(const std::function<bool(const std::string&)>& matches) {
  std::lock_guard lock(db_.table_mutex("FILES"));
  for (const auto& [key, r] : db_.table("FILES").waiting()) {
    if (!is_rename(r.operation) || r.dirty == 0) continue;
    std::string source = rename_source(r.operation);
    if (source.empty()) source = db_.find_rename_src(r.id).first;
    if (!source.empty() && matches(source)) return true;
  }
  return false;
}

bool OperationQueue::locate_folder(const std::string& key, const std::string& at) {
  if (remote_exists(at)) {
    // Still where it was: no call took it, and the moves out of it no longer wait for those names.
    return update_row(key, [](RepoObject& r) {
      if (op_of(r.operation) != Op::Unlink || pending_move::sent_to(r).empty()) return false;
      pending_move::set_sent_to(r, {});
      return true;
    });
  }
  const std::string found = moved_to(db_.get_entry(key).second, at);
  if (found.empty()) return false;  // nowhere to be seen now: looked for again later
  // Rows are kept by where the remote side has them only below folders that stay: one above that is
  // still on its way elsewhere would leave them behind. Looked for again once it has moved.
  if (any_move_from([&](const std::string& source) { return below(found, source); })) return false;
  deleted_folder_found(key, found);
  return true;
}

bool OperationQueue::no_lost_moves_into(const std::string& folder) {
  struct Lost {
    std::string placeholder, source, sent;
  };
  std::vector<Lost> lost;
  {
    std::lock_guard lock(db_.table_mutex("FILES"));
    for (const auto& [key, row] : db_.table("FILES")) {
      if (!is_rename(row.operation) || row.dirty == 0) continue;
      std::string source = rename_source(row.operation);
      if (source.empty()) source = db_.find_rename_src(row.id).first;
      if (source.empty()) continue;
      const auto [at, held] = placeholder_of(source);
      for (const std::string& sent : pending_move::sent_to(held)) {
        if (sent.starts_with(folder + "/")) lost.push_back({at, source, sent});
      }
    }
  }
  for (const Lost& l : lost) {
    // The object still at its source: the call never reached the remote side. Else, where the call took
    // it into the folder, it steps out beside the folder, and its move goes on from there. Found at
    // neither, the call did not put it in the folder: its name is dropped too.
    const Lookup at_source = look_up(l.source);
    if (!at_source.listed.ok()) return false;
    if (!at_source.entry && remote_exists(l.sent)) {
      if (!step_aside(l.sent, folder)) return false;
      continue;
    }
    update_row(l.placeholder, [&](RepoObject& r) {
      std::vector<std::string> names = pending_move::sent_to(r);
      const auto it = std::find(names.begin(), names.end(), l.sent);
      if (it == names.end()) return false;
      names.erase(it);
      pending_move::set_sent_to(r, names);
      return true;
    });
  }
  return true;
}
