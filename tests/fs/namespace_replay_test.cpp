// Random name-space work (create, overwrite, append, unlink, mkdir, rmdir, renames of files and folders
// within and across folders and over existing names) through the working copy, against a model of what
// returned to the program. The process state is dropped at random points (the database file reopened
// without anything memory held, the rows the queue had taken forgotten), also inside the queue's remote
// calls, before or after the remote side changed. After every restart the drive must show exactly the
// model; at the end the queue must settle and the remote tree must equal the model too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/helpers.h"
#include "fs/queue_fixture.h"
#include "fs/repo.h"
#include "platform/random.h"

namespace {

using Op = fakes::FakeConnection::Op;

struct Crash {};  // thrown inside a remote call: the process ends there

// path -> content; nullopt for a folder. The root is implicit.
using Tree = std::map<std::string, std::optional<std::string>>;

std::string show(const Tree& t) {
  std::ostringstream out;
  for (const auto& [p, c] : t) out << "  " << p << (c ? " = \"" + *c + "\"" : std::string(" /")) << "\n";
  return out.str();
}

class ReplayDrive : public queue_test::QueueFixture {
 protected:
  // Cache-file names, temporary ids and hidden names are drawn the same way at every run of a seed.
  explicit ReplayDrive(unsigned seed) : seed(seed), rng(seed) { platform::reseed_random(seed); }

  void SetUp() override {
    QueueFixture::SetUp();
    // The Repos of the listings run loops of their own: their waits must not move the time the queue's
    // passes see, or a seed would not replay.
    clock.set_movers({main_thread});
    remote.sftp_answers = true;
    for (Op op : {Op::rename, Op::remove, Op::upload, Op::mkdir}) {
      remote.on_call(op, [this, op](const fakes::FakeConnection::Call& call) { maybe_crash(op, call); });
    }
  }
  void TearDown() override {
    land();
    remote.listed = nullptr;
    for (Op op : {Op::rename, Op::remove, Op::upload, Op::mkdir}) remote.on_call(op, nullptr);
    QueueFixture::TearDown();
  }

  // Inside a remote call: sometimes the process ends here, before or after the remote change.
  // A replayed step (`crash_at` > 0) ends the process at that remote call of the step instead, and
  // one logged without a kill (`crash_at` < 0) runs through.
  void maybe_crash(Op op, const fakes::FakeConnection::Call& call) {
    if (!crashes_armed || in_hook || crash_at < 0) return;
    ++remote_calls;
    if (crash_at > 0 ? remote_calls != crash_at : chance(rng) >= kill_chance) return;
    crashed_at = remote_calls;
    crashed_after = crash_at > 0 ? crash_after && op != Op::upload : op != Op::upload && chance(rng) < 0.5;
    if (crashed_after) {
      in_hook = true;
      if (op == Op::rename) remote.rename(call.path, call.id, "", call.target, "", call.folder);
      if (op == Op::remove) remote.remove(call.path, call.id, call.folder);
      if (op == Op::mkdir) remote.mkdir(call.path, call.target, 0);
      in_hook = false;
      log << "   (killed after the remote " << call.path << ")\n";
    } else {
      log << "   (killed before the remote " << call.path << ")\n";
    }
    throw Crash{};
  }

  // One pass of the queue. A pass that finds nothing to do may tell "Up to date": the remote side must
  // then hold what the drive shows.
  bool pass() {
    const bool worked = queue->run_once();
    // Every call the program made succeeded here, and the remote side refuses only what cannot be
    // done: a refusal told to the controlling application is the queue's own fault, even when a later
    // try mends it.
    const std::vector<std::string> refusals = lines_with("CORVALTINE_BACKGROUND_MESSAGE");
    if (refusals.size() > refusals_seen && !failed) {
      ADD_FAILURE() << "refusal told for calls that succeeded: " << refusals[refusals_seen] << "\nrows:\n"
                    << rows() << "log:\n"
                    << log.str() << in_work;
      failed = true;
    }
    refusals_seen = refusals.size();
    if (worked) return true;
    const std::vector<std::string> lines = parent->lines();
    const bool told = std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(lines_seen, lines.size())),
                                lines.end(), "CORVALTINE_STATUS:Up to date") != lines.end();
    lines_seen = lines.size();
    if (told && !failed) {
      Tree here = local();
      Tree server = remote_tree();
      if (server != here) {
        ADD_FAILURE() << "\"Up to date\" while the remote side differs from the drive\ndrive:\n"
                      << show(here) << "remote:\n"
                      << show(server) << "rows:\n"
                      << rows() << "log:\n"
                      << log.str() << in_work;
        failed = true;
      }
    }
    return false;
  }
  // QueueFixture::drain, checked at every "Up to date".
  void drain(int rounds = 40) {
    for (int i = 0; i < rounds; ++i) {
      clock.advance(std::chrono::seconds(90));
      int processed = 0;
      while (pass() && processed < 1000) ++processed;
      if (processed == 0) return;
    }
    ADD_FAILURE() << "the queue did not settle";
  }

  void restart() {
    land();
    log << "-- restart\n";
    close();
    open();
    expect_local("after a restart");
  }

  // The queue works for a while (a few passes, a few seconds).
  void work() {
    const int seconds = std::uniform_int_distribution<int>(0, 4)(rng);
    work(seconds, std::uniform_int_distribution<int>(0, 4)(rng));
  }
  // Logged as a step a script replays: "work SECONDS PASSES [CALL before|after]", the last part when
  // the process ended at that remote call of the step.
  void work(int seconds, int passes, int crash_call = 0, bool after = false) {
    crash_at = crash_call;
    crash_after = after;
    remote_calls = 0;
    crashed_at = 0;
    crashes_armed = true;
    bool crashed = false;
    try {
      clock.advance(std::chrono::seconds(seconds));
      for (int i = 0; i < passes; ++i) {
        // A pass that fails the run shows in the log as the step it ends, so that the log replays to it.
        in_work = "work " + std::to_string(seconds) + " " + std::to_string(i + 1) + "\n";
        pass();
      }
    } catch (const Crash&) {
      crashed = true;
    }
    in_work.clear();
    crashes_armed = false;
    log << "work " << seconds << " " << passes;
    if (crashed) log << " " << crashed_at << (crashed_after ? " after" : " before");
    log << "\n";
    if (crashed) restart();
  }

  Tree local() {
    Tree out;
    for (const auto& [path, r] : db->table("FILES")) {
      if (path.empty() || path == "/" || r.deleted || path.find(':') != std::string::npos) continue;
      if (r.isdir) {
        out[path] = std::nullopt;
      } else {
        std::string content = testing_support::read_file(db->cache_files().cache_path(path));
        if (static_cast<int64_t>(content.size()) != r.size && r.cached_size < r.size) content = read_through(path, r.size);
        if (static_cast<int64_t>(content.size()) != r.size) content += "<size " + std::to_string(r.size) + ">";
        out[path] = content;
      }
    }
    return out;
  }
  // A file whose content is not local, read as a program would (fetched from the remote side).
  std::string read_through(const std::string& path, int64_t size) {
    fs::fuse_file_info fi{};
    if (wc->open_(path, &fi) != 0) return "<open failed>";
    std::string buffer(static_cast<size_t>(size), '\0');
    const int n = wc->read_(path, buffer.data(), buffer.size(), 0, &fi);
    wc->release_(path, &fi);
    return n < 0 ? "<read " + std::to_string(n) + ">" : buffer.substr(0, static_cast<size_t>(n));
  }
  // Something on the remote side before the drive lists it; the drive lists its folder.
  void on_server(const std::string& path, const std::optional<std::string>& content) {
    if (content) {
      remote.add_file(path, *content);
    } else {
      remote.add_folder(path);
    }
    model[path] = content;
    const std::string folder = parent_path(path);
    std::vector<RepoObject> entries;
    ASSERT_TRUE(remote.listdir(folder, "", entries).ok());
    for (RepoObject& e : entries) e.permissions = 0755;  // as the SFTP listing gives them
    db->merge_listing(folder == "/" ? std::string() : folder, entries);
    remote.clear_calls();
  }
  // The drive lists `folder` as its folder lookups and background refreshes do (also a name it no
  // longer shows: a refresh asked for before a local change may run after it).
  void list(const std::string& folder) {
    log << "list " << folder << "\n";
    Repo repo(drive(), "/mnt", db.get(), [](std::function<void()> f) { f(); });
    repo.set_connection(&remote);
    repo.real_pull(folder == "/" ? std::string() : folder, true);
    remote.clear_calls();
  }
  // A listing of `folder` whose answer the remote side has made now and that reaches the drive only at
  // `land`: the program's calls and the queue's passes go on meanwhile (a lookup or a background
  // refresh answered while the folder changes here).
  void ask(const std::string& folder) {
    land();
    log << "ask " << folder << "\n";
    {
      std::lock_guard lock(asked_mutex);
      answered = false;
      released = false;
    }
    remote.listed = [this](const std::string&) {
      std::unique_lock lock(asked_mutex);
      if (std::this_thread::get_id() != asking) return;
      answered = true;
      asked_cv.notify_all();
      asked_cv.wait(lock, [this] { return released; });
    };
    asked_thread = std::thread([this, folder] {
      {
        std::lock_guard lock(asked_mutex);
        asking = std::this_thread::get_id();
      }
      // Its retry waits move the clock as the main thread's would: the main thread waits meanwhile.
      clock.set_movers({main_thread, asking});
      {
        Repo repo(drive(), "/mnt", db.get(), [](std::function<void()> f) { f(); });
        repo.set_connection(&remote);
        repo.real_pull(folder == "/" ? std::string() : folder, true);
      }
      std::lock_guard lock(asked_mutex);
      answered = true;  // also when the listing failed and never reached the remote side's answer
      asked_cv.notify_all();
    });
    std::unique_lock lock(asked_mutex);
    asked_cv.wait(lock, [this] { return answered; });
  }
  // The answer of the listing `ask` started is merged.
  void land() {
    if (!asked_thread.joinable()) return;
    log << "land\n";
    {
      std::lock_guard lock(asked_mutex);
      released = true;
    }
    asked_cv.notify_all();
    asked_thread.join();
    clock.set_movers({main_thread});
    remote.listed = nullptr;
    remote.clear_calls();
  }
  Tree remote_tree() {
    Tree out;
    for (const std::string& p : remote.paths()) {
      auto e = remote.entry(p);
      out[p] = e && e->isdir ? std::nullopt : remote.content(p);
    }
    return out;
  }
  void expect_local(const char* when) {
    Tree now = local();
    if (now != model) {
      ADD_FAILURE() << "drive differs from what the program did, " << when << "\nmodel:\n"
                    << show(model) << "drive:\n"
                    << show(now) << "rows:\n"
                    << rows() << "log:\n"
                    << log.str();
      failed = true;
    }
  }

  std::vector<std::string> folders() const {
    std::vector<std::string> out{""};
    for (const auto& [p, c] : model) {
      if (!c && std::count(p.begin(), p.end(), '/') < (wide() ? 4 : 3)) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> entries(bool files, bool dirs) const {
    std::vector<std::string> out;
    for (const auto& [p, c] : model) {
      if ((c && files) || (!c && dirs)) out.push_back(p);
    }
    return out;
  }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }
  std::string new_path() { return pick(folders()) + "/" + pick(std::vector<std::string>{"a", "b", "c", "d"}); }
  bool has_children(const std::string& folder) const {
    auto it = model.upper_bound(folder + "/");
    return it != model.end() && it->first.starts_with(folder + "/");
  }
  std::string rows() {
    std::ostringstream out;
    for (const auto& [path, r] : db->table("FILES")) {
      out << "  " << path << " op=" << r.operation << " deleted=" << r.deleted << " dirty=" << r.dirty
          << " id=" << r.id;
      for (const std::string& sent : pending_move::sent_to(r)) out << " sent=" << sent;
      out << "\n";
    }
    return out.str();
  }
  void check(int rc, const std::string& what) {
    if (rc != 0) {
      ADD_FAILURE() << what << " returned " << rc << "\nrows:\n" << rows() << "log:\n" << log.str();
      failed = true;
    }
  }

  void write_file(const std::string& path, const std::string& content, bool append) {
    fs::fuse_file_info fi{};
    fi.flags = 2;
    const bool exists = model.count(path) != 0;
    log << (exists ? (append ? "append " : "overwrite ") : "create ") << path << " \"" << content << "\"\n";
    int64_t offset = 0;
    if (exists) {
      check(wc->open_(path, &fi), "open " + path);
      if (append) {
        offset = static_cast<int64_t>(model[path]->size());
      } else {
        check(wc->truncate_(path, 0), "truncate " + path);
      }
    } else {
      check(wc->create_(path, 0644, &fi), "create " + path);
    }
    const int n = wc->write_(path, content.data(), content.size(), offset, &fi);
    if (n != static_cast<int>(content.size())) check(n, "write " + path);
    check(wc->release_(path, &fi), "release " + path);
    model[path] = append && exists ? *model[path] + content : content;
  }
  void remove(const std::string& path) {
    const bool dir = !model.at(path);
    log << (dir ? "rmdir " : "unlink ") << path << "\n";
    check(dir ? wc->rmdir_(path) : wc->unlink_(path), (dir ? "rmdir " : "unlink ") + path);
    model.erase(path);
  }
  // rename(2) over an existing file, as the kernel sends it: no removal first.
  void replace(const std::string& from, const std::string& to) {
    log << "replace " << from << " -> " << to << "\n";
    check(wc->rename_(from, to), "rename " + from + " -> " + to);
    model.erase(to);
    move_in_model(from, to);
  }
  // A name in the way is removed first (as the kernel does it for a folder, a program may for a file).
  void rename(const std::string& from, const std::string& to) {
    if (model.count(to)) remove(to);
    log << "rename " << from << " -> " << to << "\n";
    check(wc->rename_(from, to), "rename " + from + " -> " + to);
    move_in_model(from, to);
  }
  void move_in_model(const std::string& from, const std::string& to) {
    Tree moved;
    for (auto it = model.begin(); it != model.end();) {
      if (it->first == from || it->first.starts_with(from + "/")) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    model.insert(moved.begin(), moved.end());
  }

  // A folder moved away, and another one moved into the name it freed.
  bool swap_in() {
    auto dirs = entries(false, true);
    if (dirs.size() < 2) return false;
    const std::string freed = pick(dirs);
    const std::string away = new_path();
    if (model.count(away) || away.starts_with(freed + "/")) return false;
    rename(freed, away);
    known_folders.push_back(away);
    // Any folder but one above the freed name (the folder just moved away too).
    const std::string other = pick(entries(false, true));
    if (!freed.starts_with(other + "/")) rename(other, freed);
    return true;
  }
  // A folder moved, then emptied and removed at once.
  bool move_and_empty() {
    auto dirs = entries(false, true);
    if (dirs.empty()) return false;
    const std::string from = pick(dirs);
    const std::string to = new_path();
    if (model.count(to) || to == from || to.starts_with(from + "/")) return false;
    rename(from, to);
    std::vector<std::string> inside;
    for (const auto& [p, c] : model) {
      if (p.starts_with(to + "/")) inside.push_back(p);
    }
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) remove(*it);  // deepest first
    remove(to);
    return true;
  }

  // One random call of the program; false when the drawn call does not apply.
  bool one_call(int n) {
    const std::string content = "s" + std::to_string(seed) + "-" + std::to_string(n);
    if (wide() && asked_thread.joinable() && chance(rng) < 0.3) land();
    switch (std::uniform_int_distribution<int>(0, wide() ? 13 : 10)(rng)) {
      case 11:
        return swap_in();
      case 12:
        return move_and_empty();
      case 13:
        // A listing answered now that reaches the drive some calls later.
        if (asked_thread.joinable()) return false;
        ask(pick(known_folders));
        return true;
      case 10:
        // A listing (a lookup, or a background refresh asked for before the calls since) of a folder the
        // drive knew, also one removed or moved away since.
        list(pick(known_folders));
        return true;
      case 0:
      case 1: {
        const std::string path = new_path();
        if (model.count(path) && !model[path]) return false;
        write_file(path, content, false);
        return true;
      }
      case 2: {
        auto files = entries(true, false);
        if (files.empty()) return false;
        write_file(pick(files), content, true);
        return true;
      }
      case 3: {
        auto files = entries(true, false);
        if (files.empty()) return false;
        remove(pick(files));
        return true;
      }
      case 4: {
        const std::string path = new_path();
        if (model.count(path)) return false;
        log << "mkdir " << path << "\n";
        check(wc->mkdir_(path, 0755), "mkdir " + path);
        model[path] = std::nullopt;
        known_folders.push_back(path);
        return true;
      }
      case 5: {
        auto dirs = entries(false, true);
        if (dirs.empty()) return false;
        const std::string path = pick(dirs);
        if (has_children(path)) return false;
        remove(path);
        return true;
      }
      default: {
        auto all = entries(true, true);
        if (all.empty()) return false;
        const std::string from = pick(all);
        const std::string to = new_path();
        if (to == from || to.starts_with(from + "/")) return false;
        if (model.count(to)) {
          if (model[to].has_value() != model[from].has_value()) return false;
          if (!model[to] && has_children(to)) return false;
        }
        // A file in the way: replaced by the move (as the kernel sends it), or removed first by the program.
        if (model.count(to) && model[to] && chance(rng) < 0.5) {
          replace(from, to);
        } else {
          rename(from, to);
        }
        if (!model[to]) known_folders.push_back(to);
        return true;
      }
    }
  }

  // Random calls with restarts and kills, then the queue settles: the drive and the remote side must
  // end as the program left them.
  void run_random();

  // In the manner of LevelDB's tests: the state is dropped after every call.
  bool restart_every_call() const { return seed > 100 && seed <= 200; }
  // Seeds past 200 draw wider: deeper folders, names freed and taken again by folders moved in, folders
  // emptied and removed right after a move, listings landing some calls after they were answered, and
  // (every other seed) long workloads, the queue far behind the calls.
  bool wide() const { return seed > 200; }
  bool long_workload() const { return wide() && seed % 2 == 0; }
  const double kill_chance = std::getenv("QORM_REPLAY_NO_KILL") ? 0.0 : 0.12;

  unsigned seed;
  std::mt19937 rng;
  std::uniform_real_distribution<double> chance{0.0, 1.0};
  Tree model;
  std::ostringstream log;
  std::string in_work;  // the step of the pass running, logged once the step is over
  bool crashes_armed = false;
  int crash_at = 0;  // replayed steps: the remote call that ends the process
  bool crash_after = false;
  int remote_calls = 0;
  int crashed_at = 0;
  bool crashed_after = false;
  bool in_hook = false;
  bool failed = false;
  size_t lines_seen = 0;  // of the controlling application's lines, those `pass` has looked at
  size_t refusals_seen = 0;  // of the refusals told, those `pass` has reported
  // The listing `ask` started, held on its way back until `land`.
  std::thread asked_thread;
  std::mutex asked_mutex;
  std::condition_variable asked_cv;
  bool answered = false;  // guarded by asked_mutex
  bool released = false;  // guarded by asked_mutex
  std::thread::id asking;  // the thread of the listing held; guarded by asked_mutex
  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> known_folders{"/"};  // every folder the program made or saw, also removed ones
};

class NamespaceReplayTest : public ReplayDrive, public ::testing::WithParamInterface<unsigned> {
 protected:
  NamespaceReplayTest() : ReplayDrive(GetParam()) {}
  void SetUp() override {
    ReplayDrive::SetUp();
    remote.deletion_settle_seconds = 1;  // as over SFTP
  }
};

// As an FTP server answers: every failure a 550 reply, which the queue takes for a refusal; a folder that
// exists counts as made.
class FtpNamespaceReplayTest : public NamespaceReplayTest {
 protected:
  void SetUp() override {
    NamespaceReplayTest::SetUp();
    remote.failure_reply = 550;
    remote.deletion_settle_seconds = 2;
  }
};

TEST_P(NamespaceReplayTest, DriveAndRemoteEndAsTheProgramLeftThem) { run_random(); }
TEST_P(FtpNamespaceReplayTest, DriveAndRemoteEndAsTheProgramLeftThem) { run_random(); }

void ReplayDrive::run_random() {
  // What the server holds before the drive is mounted: folders the drive knows from listings, with
  // objects in them that the program then removes, moves and replaces.
  for (int n = std::uniform_int_distribution<int>(0, 4)(rng); n > 0; --n) {
    const std::string path = new_path();
    if (model.count(path)) continue;
    const bool folder = chance(rng) < 0.5;
    log << (folder ? "serverdir " : "server ") << path << (folder ? "" : " s" + std::to_string(seed)) << "\n";
    on_server(path, folder ? std::nullopt : std::optional<std::string>("s" + std::to_string(seed)));
    if (folder) known_folders.push_back(path);
  }
  const int calls = long_workload() ? 400 : 120;
  const double work_chance = long_workload() ? 0.1 : 0.4;
  const double restart_chance = long_workload() ? 0.02 : 0.08;
  for (int n = 0; n < calls && !failed; ++n) {
    if (!one_call(n)) continue;
    if (chance(rng) < work_chance) work();
    if (restart_every_call() || chance(rng) < restart_chance) restart();
  }
  if (failed) return;
  restart();
  drain();
  expect_local("after the queue settled");
  Tree server = remote_tree();
  EXPECT_EQ(server, model) << "remote differs from what the program did\nmodel:\n"
                           << show(model) << "remote:\n"
                           << show(server) << "rows:\n"
                           << rows() << "log:\n"
                           << log.str();
  EXPECT_FALSE(queue->run_once()) << "the queue still has work";
}

// Seeds 1-40 restart at random points, 101-200 after every call, and past 200 they draw wider (`wide`); a
// run takes 1-40, 101-120 and 201-220.
// QORM_REPLAY_SEEDS="first last"
// runs a range, and a failing seed's log replays as QORM_REPLAY_SCRIPT (ScriptedReplayTest).
std::vector<unsigned> seeds() {
  if (const char* range = std::getenv("QORM_REPLAY_SEEDS")) {
    unsigned first = 0, last = 0;
    std::istringstream(range) >> first >> last;
    std::vector<unsigned> out;
    for (unsigned s = first; s <= last && s != 0; ++s) out.push_back(s);
    if (!out.empty()) return out;
  }
  std::vector<unsigned> out;
  for (unsigned s = 1; s <= 40; ++s) out.push_back(s);
  for (unsigned s = 101; s <= 120; ++s) out.push_back(s);
  for (unsigned s = 201; s <= 220; ++s) out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, NamespaceReplayTest, ::testing::ValuesIn(seeds()));
INSTANTIATE_TEST_SUITE_P(Seeds, FtpNamespaceReplayTest, ::testing::ValuesIn(seeds()));

}  // namespace

namespace {

// Sequences the whole-drive crash test reduced its findings to, replayed here without a kill: each
// line a call ("server P C", "serverdir P", "create P C", "append P C", "truncate P N", "unlink P",
// "mkdir P", "rmdir P", "rename A B", "restart", "work" for a few passes of the queue).
class ScriptedReplayTest : public ReplayDrive {
 protected:
  ScriptedReplayTest() : ReplayDrive(7) {}
  // Each backend's answers and settle time.
  struct Backend {
    const char* name;
    int32_t deletion_settle_seconds;
    int32_t failure_reply;  // 550: as an FTP server answers every failure
  };
  static constexpr Backend kBackends[] = {{"sftp", 1, 0}, {"ftp", 2, 550}, {"webdav", 2, 0}};
  void use(const Backend& b) {
    remote.failure_reply = b.failure_reply;
    remote.deletion_settle_seconds = b.deletion_settle_seconds;
    reset();
  }
  // A fresh drive and remote side for the next script.
  void reset() {
    land();
    close();
    testing_support::remove_tree(drive());
    const std::vector<std::string> paths = remote.paths();
    for (auto p = paths.rbegin(); p != paths.rend(); ++p) remote.remove(*p, "", !remote.content(*p).has_value());
    remote.clear_calls();
    model.clear();
    log.str("");
    open();
  }
  // Whether the call names what the model has (a sequence cut down to find a fault's core drops calls
  // that later calls depended on: those are left out).
  bool applies(const std::string& verb, const std::string& a, const std::string& b) const {
    auto folder = [&](const std::string& p) { return p == "/" || (model.count(p) && !model.at(p)); };
    auto file = [&](const std::string& p) { return model.count(p) && model.at(p); };
    if (verb == "create") return folder(parent_path(a)) && !folder(a);
    if (verb == "append" || verb == "truncate" || verb == "unlink") return file(a);
    if (verb == "mkdir") return folder(parent_path(a)) && !model.count(a);
    if (verb == "rmdir") return folder(a) && a != "/" && !has_children(a);
    if (verb == "replace") return file(a) && folder(parent_path(b)) && !folder(b) && a != b;
    if (verb == "rename") {
      if (!model.count(a) || !folder(parent_path(b)) || a == b || b.starts_with(a + "/")) return false;
      return !model.count(b) || (model.at(b).has_value() == model.at(a).has_value() && !(folder(b) && has_children(b)));
    }
    return true;
  }
  void run(const std::vector<std::string>& script, bool lenient = false) {
    int n = 0;
    for (const std::string& line : script) {
      std::istringstream in(line);
      std::string verb, a, b;
      in >> verb >> a >> b;
      if (lenient && !applies(verb, a, b)) continue;
      const std::string content = "c" + std::to_string(++n);
      if (verb == "server") on_server(a, b);
      else if (verb == "serverdir") on_server(a, std::nullopt);
      else if (verb == "create" || verb == "overwrite") write_file(a, b.empty() ? content : b, false);
      else if (verb == "append") write_file(a, b.empty() ? content : b, true);
      else if (verb == "truncate") {
        log << "truncate " << a << " " << b << "\n";
        check(wc->truncate_(a, std::stoll(b)), "truncate " + a);
        std::string now = model[a] ? *model[a] : std::string();
        now.resize(std::stoul(b), '\0');
        model[a] = now;
      }
      else if (verb == "unlink" || verb == "rmdir") remove(a);
      else if (verb == "mkdir") {
        log << "mkdir " << a << "\n";
        check(wc->mkdir_(a, 0755), "mkdir " + a);
        model[a] = std::nullopt;
      }
      else if (verb == "rename") rename(a, b);
      else if (verb == "list") list(a);
      else if (verb == "ask") ask(a);
      else if (verb == "land") land();
      else if (verb == "replace") replace(a, b);
      else if (verb == "restart") restart();
      else if (verb == "work" && a.empty()) work();
      else if (verb == "work") {
        std::string call, when;
        in >> call >> when;
        work(std::stoi(a), std::stoi(b), call.empty() ? -1 : std::stoi(call), when == "after");
      }
      else if (verb == "settle") drain();
      else if (verb == "rows") std::cout << "rows:\n" << rows();
      else if (verb == "remote") std::cout << "remote:\n" << show(remote_tree());
      else FAIL() << "unknown call " << line;
      expect_local(("after " + line).c_str());
    }
    land();
    drain();
    expect_local("after the queue settled");
    Tree server = remote_tree();
    EXPECT_EQ(server, model) << "remote differs\nmodel:\n" << show(model) << "remote:\n" << show(server) << "rows:\n"
                             << rows() << "log:\n" << log.str();
    EXPECT_FALSE(queue->run_once()) << "the queue still has work";
  }
};

// A sequence from the environment (QORM_REPLAY_SCRIPT, calls separated by ";"; as a failing seed logs
// them, FtpNamespaceReplayTest's with QORM_REPLAY_BACKEND=ftp), with the calls that no longer apply left
// out: for cutting a failing seed down to its core.
TEST_F(ScriptedReplayTest, FromTheEnvironment) {
  const char* text = std::getenv("QORM_REPLAY_SCRIPT");
  if (text == nullptr) GTEST_SKIP() << "QORM_REPLAY_SCRIPT names no sequence";
  // QORM_REPLAY_BACKEND=sftp|ftp|webdav: whose answers and settle time (sftp's when not given);
  // QORM_REPLAY_SEED: the seed that logged it, so that its temporary ids and hidden names come again.
  for (const Backend& b : kBackends) {
    if (const char* name = std::getenv("QORM_REPLAY_BACKEND"); name != nullptr && std::string(name) == b.name) use(b);
  }
  if (const char* logged = std::getenv("QORM_REPLAY_SEED")) {
    close();
    platform::reseed_random(static_cast<unsigned>(std::stoul(logged)));
    open();
  }
  std::vector<std::string> script;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line, ';');) {
    if (line.find_first_not_of(' ') != std::string::npos) script.push_back(line);
  }
  run(script, true);
}

TEST_F(ScriptedReplayTest, ANameMadeAgainAndRemovedKeepsTheOldObjectsDeletion) {
  run({"server /f0 old", "unlink /f0", "create /f0 new", "unlink /f0"});
}

TEST_F(ScriptedReplayTest, AFileRenamedOverAServerFileAndAwayLeavesOnlyTheMovedFile) {
  run({"server /f0 old", "create /f1 new", "rename /f1 /f0", "rename /f0 /f2"});
}

TEST_F(ScriptedReplayTest, AFolderRenamedOverAnEmptyServerFolderAndAwayLeavesOnlyTheMovedFolder) {
  run({"serverdir /d0", "mkdir /d4", "rename /d4 /d0", "rename /d0 /d1"});
}

TEST_F(ScriptedReplayTest, AFolderRenamedAndRemovedAfterAFileInItWasDeletedIsGoneWithIt) {
  run({"serverdir /d0", "server /d0/f0 old", "unlink /d0/f0", "rename /d0 /d4", "rmdir /d4"});
}

TEST_F(ScriptedReplayTest, ANewFolderAtARemovedFoldersNameDoesNotCarryItsDeletions) {
  run({"serverdir /d0", "server /d0/f0 old", "create /d0/f2", "work", "rename /d0 /d4", "unlink /d4/f0",
       "unlink /d4/f2", "rmdir /d4", "mkdir /d4", "rename /d4 /d1"});
}

TEST_F(ScriptedReplayTest, AServerFileRenamedAndChangedBeforeTheMoveIsSent) {
  run({"server /f0 0123456789", "rename /f0 /f1", "truncate /f1 5"});
}

TEST_F(ScriptedReplayTest, AServerFileAppendedToAfterItsFolderWasRenamed) {
  run({"serverdir /d0", "server /d0/f1 0123456789", "rename /d0 /d2", "append /d2/f1 more"});
}

}  // namespace

namespace {

class UnlinkTest : public queue_test::QueueFixture {};

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST_F(UnlinkTest, ADeletedFilesCacheFileGoesWithIt) {
  for (bool uploaded : {false, true}) {
    const std::string path = uploaded ? "/sent" : "/local";
    write_through(path, "content");
    if (uploaded) drain();
    const std::string cache = db->cache_files().cache_path(path);
    ASSERT_FALSE(cache.empty());
    ASSERT_TRUE(file_exists(cache));
    ASSERT_EQ(wc->unlink_(path), 0);
    EXPECT_FALSE(file_exists(cache)) << path;
  }
  drain();
  EXPECT_TRUE(remote.paths().empty());
}

// A deletion that comes while the file's upload runs (and completes although it was cancelled): the
// server must not keep the file, with or without "syncUnlink".
TEST_F(UnlinkTest, ADeletionDuringTheFilesUploadRemovesWhatTheUploadMade) {
  for (const char* sync : {"false", "true"}) {
    open({{"syncUnlink", sync}});
    write_through("/f", "content");
    remote.upload_content = [&](const std::string& path, const std::shared_ptr<CacheFD>&) {
      EXPECT_EQ(wc->unlink_(path), 0);
      return std::string("content");
    };
    drain();
    remote.upload_content = nullptr;
    EXPECT_FALSE(remote.exists("/f")) << "syncUnlink " << sync;
    EXPECT_FALSE(has_row("/f"));
  }
}

}  // namespace

namespace {

TEST_F(ScriptedReplayTest, AServerFileRemovedMadeAgainMovedIntoANewFolderAndRemovedIsGone) {
  const std::vector<std::string> calls{"server /f0 old", "unlink /f0",         "mkdir /d3",
                                       "create /f0",     "rename /f0 /d3/f2", "unlink /d3/f2",
                                       "create /d3/f5",  "rename /d3 /d4",    "rename /d4/f5 /f4",
                                       "rmdir /d4",      "unlink /f4"};
  // The queue at work after one of the calls.
  for (size_t after = 0; after <= calls.size(); ++after) {
    std::vector<std::string> script = calls;
    if (after < calls.size()) script.insert(script.begin() + static_cast<std::ptrdiff_t>(after) + 1, "settle");
    SCOPED_TRACE("queue at work after call " + std::to_string(after));
    run(script);
    if (HasFailure()) return;
    reset();
  }
}

}  // namespace

namespace {

class PendingMoveReadTest : public ReplayDrive {
 protected:
  PendingMoveReadTest() : ReplayDrive(1) {}
};

// Content never fetched is read from where the remote side still has it while the move (of the file or
// of its folder) is not sent.
TEST_F(PendingMoveReadTest, AFileMovedBeforeItsContentWasFetchedIsReadFromItsOldName) {
  on_server("/d0", std::nullopt);
  on_server("/d0/f0", "0123456789");
  on_server("/g0", "abcdef");
  ASSERT_EQ(wc->rename_("/g0", "/g1"), 0);
  ASSERT_EQ(wc->rename_("/d0", "/d1"), 0);
  EXPECT_EQ(read_through("/g1", 6), "abcdef");
  EXPECT_EQ(read_through("/d1/f0", 10), "0123456789");
  EXPECT_EQ(wc->truncate_("/d1/f0", 4), 0);
  drain();
  EXPECT_EQ(remote.content("/d1/f0"), "0123");
  EXPECT_EQ(remote.content("/g1"), "abcdef");
}

}  // namespace

namespace {

// Content never fetched, read after a restart before the queue looked where an unanswered move call took
// the file: it is read where the call took it.
TEST_F(PendingMoveReadTest, AFileIsReadWhereAnUnansweredMoveCallTookIt) {
  on_server("/b", "0123456789");
  ASSERT_EQ(wc->rename_("/b", "/c"), 0);
  model["/c"] = model["/b"];
  model.erase("/b");
  work(4, 4, 1, true);  // the process ends after the remote side moved it; the restart reads it
  EXPECT_FALSE(failed);
}

// A new file renamed over a server file and then away: until the old file's deletion is sent, a
// listing of the folder (as after a restart) must not bring the old file back.
TEST_F(PendingMoveReadTest, AListingDoesNotBringBackAFileWhoseDeletionIsPending) {
  on_server("/f0", "old");
  write_file("/f4", "new", false);
  rename("/f4", "/f0");
  rename("/f0", "/f2");
  restart();
  std::vector<RepoObject> entries;
  ASSERT_TRUE(remote.listdir("/", "", entries).ok());
  db->merge_listing("", entries);
  expect_local("after the folder was listed");
  drain();
  expect_local("after the queue settled");
  EXPECT_EQ(remote_tree(), model);
}

}  // namespace

namespace {

// Faults the random sequences above found, each cut down to its core.
TEST_F(ScriptedReplayTest, AnUploadedFileChangedAgainAndRemovedAfterARestartIsRemovedRemotely) {
  run({"create /f0 one", "settle", "create /f0 two", "restart", "unlink /f0"});
}

TEST_F(ScriptedReplayTest, AFileRenamedOverAMaybeSentFileAndAwayLeavesOnlyTheMovedFile) {
  run({"create /f0 one", "settle", "create /f0 two", "restart", "create /f1 new", "rename /f1 /f0",
       "rename /f0 /f2"});
}

TEST_F(ScriptedReplayTest, ANewFileRenamedOverAMovedAndRemovedFileLeavesOnlyTheNewFile) {
  run({"server /f0 old", "rename /f0 /f1", "create /f0 new", "rename /f0 /f1"});
}

TEST_F(ScriptedReplayTest, ANewFileRenamedIntoANewFolderOverAMovedAndRemovedFileLeavesOnlyTheNewFile) {
  run({"serverdir /b", "server /b/b old", "create /b/c new", "mkdir /d", "rename /b/b /d/c", "rename /b/c /b/b",
       "rename /b/b /d/c"});
}

TEST_F(ScriptedReplayTest, ANewFolderTakesTheNameOfAFileMovedIntoIt) {
  run({"server /b old", "mkdir /c", "rename /b /c/a", "rename /c /b"});
}

// The process ended just before the folder's creation was sent: the move finds nothing to move and
// makes the folder under its new name.
TEST_F(ScriptedReplayTest, AFolderWhoseCreationMayHaveBeenSentIsMadeUnderItsNewName) {
  run({"mkdir /d", "work 4 1 1 before", "rename /d /b"});
}

TEST_F(ScriptedReplayTest, AFolderMadeWhereAMaybeSentFileMovedAwayIsANewObject) {
  run({"create /c one", "settle", "append /c two", "restart", "rename /c /d", "mkdir /c", "rename /c /a"});
}

TEST_F(ScriptedReplayTest, ANewFileRenamedOverAServerFileInOneCallAndAwayLeavesOnlyTheMovedFile) {
  run({"server /f0 old", "create /f4 new", "replace /f4 /f0", "replace /f0 /f2"});
  reset();
  run({"server /f0 old", "create /f4 new", "replace /f4 /f0", "restart", "unlink /f0"});
}

TEST_F(ScriptedReplayTest, ANameMadeAgainOverAMaybeSentObjectsDeletionKeepsIt) {
  run({"create /f0 one", "settle", "create /f0 two", "restart", "unlink /f0", "create /f0 three", "unlink /f0"});
}

// The process ended after the remote side had moved an object but before the answer was noted: later
// calls still name the object by its old place, and the queue finds it where the lost move took it.
TEST_F(ScriptedReplayTest, AnObjectMovedBeforeTheAnswerWasLostIsFoundWhereTheMoveTookIt) {
  const std::vector<std::vector<std::string>> cases = {
      {"server /a one", "rename /a /b", "work 4 1 1 after", "rename /b /c"},
      {"server /a one", "rename /a /b", "work 4 1 1 after", "unlink /b"},
      {"server /a one", "rename /a /b", "work 4 1 1 after", "unlink /b", "create /b two"},
      {"serverdir /d", "server /x one", "rename /x /d/x", "work 4 1 1 after", "rename /d /e", "rename /e/x /y"},
      // A new entry took the old name before the move was sent.
      {"server /a one", "serverdir /c", "rename /a /c/c", "mkdir /a", "work 4 1 1 after", "rename /c/c /d"},
      {"server /a one", "serverdir /c", "rename /a /c/c", "create /a two", "work 4 1 1 after", "unlink /c/c"},
      {"server /a one", "server /b two", "rename /a /c", "rename /b /a", "work 4 1 1 after", "rename /c /d"},
      {"mkdir /d", "create /d/a one", "create /d/b two", "rename /d/a /d/c", "rename /d /a", "work 3 3",
       "rename /a/c /a/d", "mkdir /a/a", "rename /a/d /d", "unlink /a/b", "work 3 3 2 after", "rename /d /a/a/b"},
      // An object moved aside to free its name for a new folder, the answer lost.
      {"mkdir /b", "mkdir /d", "mkdir /c", "rename /b /c/d", "mkdir /d/c", "rename /d/c /a", "work 3 4",
       "rename /a /c/d/c", "rename /c /d/d", "rename /d/d/d /a", "work 3 4 1 after"},
      // Moved on and back to its first name after the answer was lost.
      {"create /b s140-81", "work 3 4", "rename /b /d", "work 3 3 1 after", "rename /d /a", "rename /a /b"},
      // A folder moved aside carries the place an unanswered move took an object to.
      {"mkdir /b", "mkdir /d", "mkdir /c", "rename /b /c/d", "work 1 0", "work 3 4", "rename /c /d/d",
       "rename /d/d/d /a", "work 3 4 1 after", "rename /d /a/a", "work 1 3 2 after", "rename /a/a/d /d",
       "rename /a /d/a"},
      // A file moved after a lost answer is replaced: its deletion looks where the lost call took it.
      {"create /a s144-13", "work 3 3", "create /b s144-16", "rename /a /c", "create /a s144-19",
       "work 4 2 2 after", "rename /b /c", "rename /c /a"},
      // A folder deleted after a lost move call took it, once a folder in it moved out onto the folder's
      // old name: the folder is found where the call took it, and deleted there, not at its old name.
      {"serverdir /b", "serverdir /b/a", "rename /b /c", "work 4 1 1 after", "rename /c/a /b", "rmdir /c",
       "create /c new"},
      // The same while it holds a deletion: the folder moving out leaves from where the call took it.
      {"serverdir /b", "serverdir /b/a", "server /b/c old", "unlink /b/c", "rename /b /c", "work 4 1 1 after",
       "rename /c/a /b", "rmdir /c", "create /c new"},
      // An object moved aside for a new folder on the name a lost call took it to, that answer lost too: it
      // is found at the later name, not in the new folder.
      {"create /d", "create /a", "work 4 2", "rename /a /c", "rename /d /a", "work 4 1 1 after", "create /c",
       "create /b", "work 2 3", "work 2 1", "rename /b /c", "mkdir /d", "work 3 4 4 after", "replace /c /a",
       "rename /d /c", "rename /a /c/b", "work 3 3 2 after"},
  };
  for (const auto& script : cases) {
    SCOPED_TRACE(script.back());
    reset();
    run(script);
  }
}

// Chains of moves through folders whose own moves are still pending: a move leaves from where the
// remote side has the object then, and goes to where it has the destination folder then.
TEST_F(ScriptedReplayTest, MovesThroughFoldersStillOnTheirWayKeepEveryObject) {
  const std::vector<std::vector<std::string>> cases = {
      // A file moved out of a folder that is moved twice before either move is sent.
      {"mkdir /a", "mkdir /a/b", "rename /a/b /a/a", "mkdir /a/a/d", "work 4 4", "rename /a/a /a/b", "mkdir /a/d",
       "rename /a/b/d /b", "rename /a/b /a/d/a"},
      // A folder moved into a folder that itself moves, then moved out again.
      {"mkdir /b", "mkdir /d", "mkdir /c", "rename /b /c/d", "work 1 0", "work 3 4", "rename /c /d/d",
       "rename /d/d/d /a", "rename /d /a/a"},
      // A file moved away and back into place while its folder moves.
      {"mkdir /d", "rename /d /b", "create /b/d s34-32", "rename /b/d /b/b", "mkdir /c", "work 4 4",
       "rename /b/b /b/c", "rename /b /c/d", "rename /c/d/c /c/d/b", "unlink /c/d/b"},
      // A replaced file whose folder moves before its deletion is sent.
      {"mkdir /d", "rename /d /a", "mkdir /a/a", "create /a/d s117-19", "work 4 3", "rename /a/d /a/a/d",
       "create /c s117-23", "work 3 2", "rename /c /a/a/c", "rename /a/a/d /a/a/a", "rename /a/a /d", "work 1 1",
       "rename /d/c /d/a", "work 2 3"},
      // A file moved into a folder that takes the name of the file's own removed folder.
      {"mkdir /a", "create /a/b s138-98", "rename /a/b /a/c", "mkdir /b", "work 4 4", "rename /a/c /b/a",
       "rename /b /a"},
      // A file moved back to a name its old folder had, in the folder that took that folder's name.
      {"mkdir /a", "create /a/b s138-98", "rename /a/b /a/c", "mkdir /b", "work 4 4", "rename /a/c /b/a",
       "rename /b /a", "rename /a/a /a/c"},
      // A folder replaced while a move out of it is pending keeps that move's placeholder.
      {"mkdir /d", "rename /d /b", "mkdir /b/b", "work 4 3", "mkdir /c", "rename /b/b /d", "rename /c /a",
       "create /a/b s168-73", "work 3 3 2 before", "rename /a /d/c", "rename /d/c /b", "rename /b/b /a", "rmdir /d"},
      // A deletion below a folder moved into a new folder of its old name, after being moved aside.
      {"mkdir /d", "create /d/c s141-60", "rename /d/c /a", "rename /a /d/a", "mkdir /d/c", "work 1 2", "work 2 4",
       "mkdir /d/c/a", "work 1 3", "rename /d /a", "mkdir /a/c/b", "rename /a/c/b /d", "rename /a/c/a /d/d",
       "unlink /a/a", "rename /a /d/d/c"},
      // A folder moved out of its removed parent onto the parent's name (also killed after it left it).
      {"mkdir /c", "mkdir /c/a", "rename /c /a", "work 4 3", "rename /a/a /c", "rename /c /a"},
      {"mkdir /c", "mkdir /c/a", "create /c/a/f x", "rename /c /a", "work 4 3", "rename /a/a /c", "rename /c /a",
       "work 4 4 1 after"},
      // A file moved out of a removed folder into a new folder of the same name (also killed after it left).
      {"mkdir /c", "create /c/b s396-59", "work 4 1", "mkdir /c/d", "work 0 2", "rename /c/b /c/c",
       "rename /c/c /c/d/d", "rename /c/d /c/b", "rename /c/b /d", "rename /d /c"},
      {"mkdir /c", "create /c/b s396-59", "work 4 1", "mkdir /c/d", "work 0 2", "rename /c/b /c/c",
       "rename /c/c /c/d/d", "rename /c/d /c/b", "rename /c/b /d", "rename /d /c", "work 4 4 1 after"},
      // Moves in a cycle through a removed folder: a folder leaves it for a file's name, the file takes
      // the removed folder's name.
      {"mkdir /c", "mkdir /c/c", "rename /c/c /c/a", "mkdir /b", "work 4 2 1 after", "create /b/b s264-36", "work 1 3",
       "work 4 4 3 before", "rename /b/b /b/d", "rename /c/a /b/b", "rmdir /c", "rename /b/d /c"},
      // A file in a moved folder whose name the folder's new parent took.
      {"mkdir /b", "mkdir /b/d", "mkdir /b/d/a", "rename /b/d /c", "rename /c/a /c/b", "create /b/c s315-29",
       "work 4 0", "mkdir /c/b/d", "work 3 3", "rename /c/b /c/c", "rename /b /c/c/c", "rename /c/c /b",
       "rename /b/c/c /b/d/a"},
      // A folder whose pending move ends in a deletion is replaced: what was deleted below it is deleted
      // under the folder's old name.
      {"mkdir /d", "rename /d /b", "mkdir /b/a", "rename /b/a /c", "create /b/d s290-44", "rename /c /d", "work 4 3",
       "unlink /b/d", "rename /b /a", "create /b s290-49", "rename /a /d/c", "rmdir /d/c", "rename /b /d/c"},
      // A new folder removed before it was made, with an object moved into it and deleted there.
      {"mkdir /b", "create /d s328-42", "rename /d /a", "create /d s328-71", "work 3 3", "rename /d /b/c", "mkdir /b/d",
       "rename /b/c /b/d/d", "rename /a /d", "unlink /b/d/d", "rmdir /b/d"},
      // A folder moved back over its child that took its name and was removed.
      {"mkdir /d", "mkdir /a", "mkdir /a/b", "work 4 2", "rename /a /d/c", "rename /d/c/b /a", "rename /d/c /a"},
      // A file moved over another in a folder whose move is pending: the replaced one is deleted first.
      {"mkdir /a", "rename /a /d", "create /c s222-48", "rename /c /d/d", "create /d/a s222-81", "work 3 3",
       "rename /d/d /d/a", "work 1 0", "rename /d /a", "work 2 3"},
      // A file moved out of a moved folder into a new folder that is moved, then deleted with it: deleted
      // where its move left it, not under the name a new folder took.
      {"mkdir /a", "create /a/c x", "rename /a /c", "mkdir /c/b", "rename /c /b", "work 3 4", "rename /b/c /b/d",
       "work 4 2", "rename /b /c", "rename /c/d /d", "rename /c/b /b", "mkdir /c/d", "mkdir /b/b",
       "rename /d /c/d/b", "rename /c/d /b/b/a", "unlink /b/b/a/b", "rmdir /b/b/a"},
      // A folder made again over its removed self, moved and removed, then made again where it went: it is
      // made there (the old one may never have been made again), and a file moved into it reaches it.
      {"mkdir /c", "restart", "work 3 3", "rmdir /c", "mkdir /c", "restart", "rename /c /a", "rename /a /d",
       "create /d/d x", "rename /d/d /d/b", "rename /d/b /a", "rename /a /c", "rename /c /b", "rmdir /d", "mkdir /d",
       "rename /b /d/d"},
      // A folder moved out of its parent and back over the parent's name, its child moved within it, killed
      // after the folder stepped aside; a file then takes the child's old name. The folder is moved on from
      // where it stepped aside, not made anew beside it (the file's placeholder names no object of it).
      {"mkdir /b", "mkdir /b/b", "mkdir /d", "rename /b/b /d/d", "mkdir /a", "rename /d/d /a/a", "mkdir /c",
       "rename /a/a /a/b", "rename /a /c/b", "rename /c /d/d", "work 4 4", "work 0 2", "rename /d/d/b /d/a",
       "rename /d/a /d/d", "work 1 1", "rename /d/d/b /d/d/a", "work 2 1 1 after", "create /d/d/b x"},
      // A folder moved into its own child, then removed with it: what was deleted below the child is
      // deleted where the remote side still holds it, under the child's old name.
      {"mkdir /d", "rename /d /a", "mkdir /a/b", "mkdir /a/b/d", "rename /a/b/d /a/c", "rename /a/c /a/a",
       "create /a/a/c x", "work 3 4", "unlink /a/a/c", "rename /a /c", "rmdir /c/b", "rename /c/a /b",
       "rename /b /a", "rename /c /a/d", "rename /a /b", "rmdir /b/d", "rename /b /c", "rmdir /c"},
      // A folder moved out of a removed folder inside another removed folder, onto the outer one's name.
      {"mkdir /d", "rename /d /b", "mkdir /b/b", "mkdir /c", "rename /c /b/b/d", "work 4 3", "rename /b/b/d /c",
       "rename /b/b /d", "rename /c /a", "create /a/b x", "rename /a /d/c", "rename /d/c /b", "rename /b/b /a",
       "rmdir /d", "rename /a /d"},
      // A file deleted after a lost answer took it to where its folders' moves then bring it back to its
      // new name: it is deleted there.
      {"create /b s318-1", "mkdir /c", "rename /b /c/a", "rename /c/a /c/d", "mkdir /c/c", "rename /c/d /a", "work 3 0",
       "work 3 4", "rename /a /c/c/b", "rename /c /b", "work 1 0", "rename /b /a", "rename /a/c /a/a", "work 1 1",
       "work 1 3 1 after", "unlink /a/a/b"},
      // A removed folder whose move is pending, with a folder moved into it and removed there, replaced by
      // a file: both folders are deleted where they are.
      {"mkdir /c", "mkdir /c/a", "rename /c/a /a", "mkdir /c/b", "rename /c/b /a/a", "rename /c /a/a/c", "work 3 0",
       "work 0 3", "rename /a/a/c /b", "rename /b /a/a", "rmdir /a/a", "rename /a /c", "rename /c /d",
       "create /a s261-82", "rmdir /d", "create /d s261-85"},
      // Moved back to its old name in a new folder there while its own folder moves away: it goes along
      // with the folder and comes back.
      {"mkdir /a", "mkdir /a/c", "work 4 4", "rename /a /c", "rename /c/c /d", "mkdir /a", "rename /d /a/c"},
      {"mkdir /a", "mkdir /a/c", "work 4 4", "rename /a /c", "mkdir /a", "rename /c/c /a/c"},
      // A folder whose move's answer was lost moved over its old folder, which then moves: it is moved on
      // from where the lost call took it, not taken for moved because the old folder holds the name.
      {"mkdir /c", "mkdir /c/a", "rename /c/a /a", "mkdir /c/b", "rename /c/b /a/a", "rename /c /a/a/c", "work 4 4",
       "rename /a/a/c /b", "work 4 1 1 before", "work 0 4 1 after", "rename /b /a/a", "work 1 4", "rename /a /c",
       "work 2 3"},
      // A file deleted after a lost answer, below a removed folder that a move then replaces: deleted
      // where the lost call took it.
      {"mkdir /c", "mkdir /c/c", "mkdir /c/c/a", "create /c/c/d s318-15", "work 1 4", "rename /c/c/d /a", "work 3 4",
       "rename /a /c/c/b", "rename /c /b", "work 1 0", "rename /b /a", "rename /a/c /a/a", "work 1 1",
       "work 1 3 1 after", "unlink /a/a/b", "rename /a/a/a /d", "rename /d /c", "mkdir /b", "rename /a /c/a",
       "rmdir /c/a/a", "rename /c/a /b/d", "rename /c /b/d/c"},
      // A folder inside a folder whose move's answer was lost is moved on: it is moved from where the lost
      // call took it with its folder.
      {"mkdir /c", "mkdir /c/d", "rename /c/d /d", "rename /c /a", "mkdir /a/c", "rename /a /d/c", "mkdir /d/c/d",
       "work 1 2", "rename /d/c/d /d/b", "work 3 4", "rename /d/c/c /d/b/a", "rename /d/c /d/b/d", "rename /d/b/a /d/c",
       "work 4 1 1 after", "rename /d/c /b"},
      // A folder deleted after a lost answer took it into a folder that is then replaced by a move: it is
      // deleted where the lost call took it before the move waits for that folder to go.
      {"mkdir /d", "rename /d /c", "mkdir /c/b", "rename /c/b /c/c", "mkdir /c/b", "work 2 4", "create /c/b/b s235-68",
       "work 3 4", "mkdir /c/b/d", "work 4 2", "rename /c /a", "rename /a/c /b", "unlink /a/b/b", "rename /a/b/d /b/b",
       "rename /a/b /a/d", "work 4 4", "rename /a /c", "work 0 2 1 after", "mkdir /c/c", "rename /b/b /c/b",
       "rename /c/d /c/c/a", "rmdir /c/b", "mkdir /a", "rename /c/c /a/c", "rename /a/c/a /b"},
      // The same with the deleted folder's name taken over first (a hidden deletion).
      {"mkdir /d", "rename /d /c", "mkdir /c/b", "rename /c/b /c/c", "mkdir /c/b", "work 2 4", "create /c/b/b s235-68",
       "work 3 4", "mkdir /c/b/d", "work 4 2", "rename /c /a", "rename /a/c /b", "unlink /a/b/b", "rename /a/b/d /b/b",
       "rename /a/b /a/d", "create /a/d/d s235-79", "work 4 4", "rename /a /c", "mkdir /b/c", "work 0 2 1 after",
       "mkdir /c/c", "rename /b/c /b/b/a", "rename /b/b /c/b", "rename /c/b/a /c/d/a", "rename /c/d /c/c/a",
       "rename /c/c/a/a /c/b", "mkdir /a", "rename /c/c /a/c", "rename /a/c/a /b"},
      // Objects whose creation was cut off before it reached the server, then moved: a new object takes
      // the name they were to leave, or the move replaces the folder they lay in. Nothing is there to
      // move aside, and the name's new holder is not taken for them.
      {"mkdir /b", "mkdir /c", "create /b/c s415-63", "create /a s415-68", "work 4 4 3 before", "rename /b/c /b/b",
       "rename /c /b/c", "rename /b/b /b/c/d"},
      {"mkdir /d", "mkdir /d/b", "rename /d/b /d/c", "rename /d /a", "rename /a/c /a/d", "work 3 2 2 before",
       "rename /a/d /d", "rename /d /a"},
      {"mkdir /b", "rename /b /d", "mkdir /d/a", "rename /d/a /c", "rename /c /b", "work 4 3", "create /b/a s570-29",
       "work 3 1 1 before", "rename /b/a /d/a", "rename /d /b/a"},
      // A folder moved out of a folder whose move's answer was lost and which is then deleted: moved on
      // from where that call took it, so the deletion finds the folder empty.
      {"mkdir /c", "mkdir /c/b", "mkdir /a", "rename /c /a/b", "work 3 1", "mkdir /a/b/a", "mkdir /b", "mkdir /b/b",
       "work 2 2", "work 3 2", "rename /a/b/b /b/a", "rename /b/a /c", "work 0 2", "rename /b /a/b/a", "work 4 1",
       "mkdir /c/b", "rename /a /c/b/c", "rename /c/b/c/b/a/b /c/a", "work 0 2 2 after", "rmdir /c/b/c/b/a"},
      // A replaced folder inside a folder still to be moved into its place, while a file waits for that
      // name: deleted where the remote side holds it without waiting for the move.
      {"mkdir /d", "mkdir /d/d", "rename /d/d /c", "work 3 2", "rename /c /d/a", "work 3 2", "rename /d /a",
       "mkdir /a/d", "rename /a /d", "mkdir /d/b", "rename /d/b /d/c", "rename /d/a /d/d/c", "create /d/c/a s638-38",
       "rename /d/c /b", "work 4 2", "create /b/b s638-50", "work 4 2 2 after", "rename /d/d/c /c",
       "rename /c /d/d/b", "rmdir /d/d/b", "rename /b/b /d/a", "rename /d /b/b", "rename /b /d"},
      // A folder's lost move call named a place below a folder that then moved aside: that name, gone
      // along with the folder, is the move's own destination, not a name it waits for.
      {"mkdir /d", "mkdir /d/b", "rename /d/b /d/c", "rename /d /a", "rename /a/c /a/d", "mkdir /a/d/b",
       "rename /a/d/b /b", "work 1 4", "work 1 1", "work 1 3", "rename /b /a/b", "work 3 0", "work 2 3 1 after",
       "rename /a/b /a/d/b", "work 3 2 2 before", "rename /a/d /d", "rename /d /a"},
      // A folder moved over a folder still holding a file on its way out, then deleted before its move
      // was sent: the file's move still starts in the replaced folder, and that folder is deleted.
      {"create /a s710-10", "mkdir /b", "rename /b /d", "mkdir /d/d", "mkdir /d/b", "rename /a /d/a",
       "rename /d/a /d/b/c", "mkdir /d/c", "rename /d/b/c /d/d/b", "work 4 3", "work 0 4", "rename /d/d/b /d/d/d",
       "rename /d/b /d/c/b", "mkdir /d/a", "rename /d/d/d /d/a/d", "rename /d/c/b /d/d", "rmdir /d/d"},
      // A file moved into a folder and deleted there, the folder moved onto the file's old name while
      // another folder takes the folder's own old name, then removed: the file is deleted where it is,
      // as the folder's deletion does not wait for moves into it.
      {"mkdir /c", "mkdir /c/b", "mkdir /c/b/a", "mkdir /c/d", "restart", "create /c/d/d x", "work 3 0",
       "rename /c/b/a /c/c", "work 0 4", "mkdir /c/a", "rename /c/d/d /c/d/c", "rename /c/d/c /c/b/b",
       "rename /c/b /b", "rename /b /c/d/d", "unlink /c/d/d/b", "rename /c/c /c/b", "rmdir /c/d/d", "work 3 0",
       "work 2 3"},
      // A folder moved out of another and that one moved into it, killed after the other stepped aside
      // for it; both are then removed: the deletions inside go where the one that stepped aside went.
      {"mkdir /b", "rename /b /c", "mkdir /c/c", "mkdir /c/c/d", "rename /c /b", "rename /b/c/d /b/c/b",
       "create /b/c/c x", "work 3 2", "rename /b/c/c /b/c/a", "work 4 3", "rmdir /b/c/b", "mkdir /a",
       "rename /a /b/a", "rename /b /c", "unlink /c/c/a", "rename /c/c /c/a/a", "work 3 3 1 before", "work 0 4",
       "rename /c/a/a /d", "rename /c/a /d/d", "rename /d /c/c", "rename /c/c /c/a", "work 3 1 1 after",
       "rmdir /c/a/d", "rmdir /c/a"},
      // A folder moved away and back to its name after a lost call, its move kept as a hidden placeholder:
      // that call's possible destination is no folder above it leaving, and a file made in it is sent.
      {"create /a x", "replace /a /b", "mkdir /c", "rename /c /a", "mkdir /a/c", "rename /a/c /c", "rename /a /c/d",
       "work 4 4", "rename /c/d /d", "rename /c /d/b", "create /a x", "unlink /b", "work 3 1", "work 4 1",
       "rename /d /b", "unlink /a", "work 2 3", "mkdir /a", "create /b/a x", "work 1 2 2 before", "rename /b/b /a/b",
       "rename /b /d", "rename /d /a/d", "rename /a/b /b", "rename /a /b/c", "mkdir /d", "rename /b/c/d /b/b",
       "rename /b/b /d/a", "rename /d /b/b", "rename /b/b/a /b/d"},
      // A folder whose move's answer was lost, found at its destination by its next move: it is no object
      // in its own way there, and is not moved aside from it.
      {"mkdir /d", "mkdir /b", "rename /b /c", "rename /d /c/b", "mkdir /c/b/b", "mkdir /a", "rename /c /a/c",
       "mkdir /a/c/a", "rename /a/c /d", "rename /d/b /c", "create /c/b/d x", "rename /c/b /b", "work 3 1",
       "create /c/a y", "work 1 3", "mkdir /c/c", "rename /c/c /c/b", "work 3 0", "work 0 3 3 before",
       "rename /b/d /c/b/a", "rename /b /d/a/c", "rename /d/a/c /c/b/d", "work 2 3", "replace /c/b/a /c/a",
       "work 2 1 1 after", "rename /c/b /d/d", "rename /c/a /c/c", "rename /c/c /a/b", "work 0 2 3 after",
       "create /a/d z", "work 3 0", "rename /a/b /c/c", "work 0 3"},
      // A folder moved after a lost call of a file inside it named the folder's destination: the file is
      // still in the folder where the folder's own lost call took it, and the folder is not moved aside
      // from there as if it were the file.
      {"mkdir /a", "work 4 1", "create /b x", "mkdir /a/c", "rename /b /a/a", "create /a/c/b y", "create /d z",
       "work 4 4", "rename /a/a /a/c/d", "create /a/c/a w", "unlink /d", "create /c v", "rename /a/c/d /b",
       "mkdir /a/d", "restart", "rename /c /a/d/d", "work 3 3", "rename /a/c/a /a/d/a", "work 4 2",
       "work 2 1 1 before", "rename /a/c/b /a/d/d", "rename /b /a/c/c", "rename /a /b", "work 4 2 2 after"},
      // A folder removed after a lost call may have moved it, while a folder inside it moves onto the
      // name that call went to: the deletion looks for it first, and then neither waits for the other.
      {"mkdir /c", "mkdir /c/c", "mkdir /c/a", "rename /c/c /d", "create /d/b x", "rename /c/a /c/c", "mkdir /c/d",
       "work 4 2", "work 4 3", "rename /c/d /d/d", "unlink /d/b", "rename /c /d/a", "rename /d /a",
       "rename /a/a /a/c", "rename /a/d /a/b", "work 4 3", "work 4 3 1 after", "rename /a/c/c /a/b/c",
       "rename /a/b/c /a/c"},
      // A folder's move from the name it was put aside under, answer lost: a folder inside it moved on
      // later is looked for where that call took it.
      {"mkdir /c", "mkdir /c/d", "mkdir /c/d/a", "mkdir /c/a", "rename /c/d/a /c/a/b", "work 4 2", "mkdir /c/d/b",
       "work 3 4", "rename /c/d /c/b", "rename /c/b/b /b", "rename /c/a/b /b/d", "rename /c /b/d/a",
       "rename /b/d/a /b/d/c", "rename /b/d/c/a /b/d/a", "rename /b /c", "work 4 3", "work 1 4 1 after",
       "rename /c/d/c/b /c/d/a"},
      // A file to be moved into a folder and deleted there, then that folder deleted before its own move
      // was sent: the file is deleted where it is.
      {"mkdir /b", "create /d s995-13", "mkdir /b/d", "mkdir /b/d/a", "rename /b/d/a /b/a", "rmdir /b/d",
       "work 4 3 1 after", "rename /b/a /b/c", "mkdir /b/c/d", "work 3 3", "rename /b/c /c", "rename /b /c/b",
       "rename /d /c/d/a", "rename /c/d/a /c/b/b", "rename /c /d", "work 4 1", "unlink /d/b/b", "rename /d/d /d/b"},
      // The same for a folder to be moved in and deleted: what was deleted below it goes with it.
      {"mkdir /c", "mkdir /c/a", "rename /c/a /a", "create /b s261-6", "rename /b /c/d", "mkdir /c/b",
       "rename /c/b /a/a", "rename /c /a/a/c", "work 3 4", "rename /a/a/c/d /c", "rename /c /a/a/b",
       "rename /a/a/c /b", "unlink /a/a/b", "rename /b /a/a", "rmdir /a/a", "rename /a /c", "rename /c /d", "rmdir /d"},
      // A file whose move's answer was lost, deleted, and a new file made under its old name: the new file
      // does not take over the object, which the lost call took away; that one is deleted where it went.
      {"create /c s1183-35", "rename /c /a", "rename /a /d", "work 3 4", "rename /d /c", "work 4 4 1 after",
       "unlink /c", "create /d s1183-49"},
      // A folder on the server deleted while a file still to be moved into it and deleted there waits: the
      // file is deleted where it is, as the folder's deletion does not wait for the move.
      {"mkdir /d", "create /c s1422-89", "work 1 1", "create /d/b s1422-91", "work 3 1", "rename /c /d/a",
       "rename /d/b /c", "unlink /d/a", "work 0 3", "rmdir /d"},
      // A file made over a deleted folder holding a folder to be moved in and deleted there: what was
      // deleted below that folder is deleted where the server holds it, under the folder's source.
      {"serverdir /x", "serverdir /x/m", "server /x/m/f one", "serverdir /p", "work", "rename /x/m /p/m",
       "mkdir /x/m", "unlink /p/m/f", "rmdir /p/m", "rmdir /p", "create /p s"},
      // Moves waiting on each other through a folder replaced by a new one: a file to go into the new
      // folder holds the name another file moves to out of the old folder, whose deletion waits for it.
      {"mkdir /d", "rename /d /a", "create /a/d s1881-99", "mkdir /a/a", "work 2 4", "create /a/b s1881-103",
       "mkdir /a/a/a", "rename /a/b /d", "rename /a/a /a/b", "work 2 4", "rename /d /b", "work 4 1",
       "rename /a/b /c", "work 0 1", "rename /b /c/a/c", "rename /a/d /b", "rename /c/a /a"},
      // A folder moved back to its name in a new folder that replaced its old one: it leaves the old
      // folder before that is deleted, and comes into the new one.
      {"mkdir /c", "mkdir /c/b", "mkdir /c/d", "work 4 3", "rename /c/b /c/d/b", "rename /c/d/b /b",
       "rename /b /c/a", "rename /c /d", "rename /d/d /a", "work 2 3", "rename /d/a /b", "work 1 3", "mkdir /c",
       "rename /c /d", "rename /b /d/b"},
      // The same for a folder whose folder above was taken elsewhere by a lost move call: it is looked
      // for where that call took it, and leaves from there.
      {"mkdir /c", "mkdir /c/c", "rename /c/c /c/a", "rename /c/a /c/b", "mkdir /c/b/c", "rename /c/b/c /d",
       "mkdir /c/b/c", "rename /c/b /c/a", "mkdir /d/c", "work 4 3", "rename /c/a/c /a", "rename /d/c /d/a",
       "mkdir /c/d", "rename /a /d/a/b", "rename /c/a /c/d/a", "work 4 2 2 after", "rename /c/d /d/d",
       "rename /d/a/b /d/a/c", "rename /d/a/c /c"},
      // A file moved back to its name in a new folder that is itself on its way (its creation sent before
      // a kill): the file goes to where that folder is now, and the folder's move takes it along.
      {"mkdir /c", "work 2 3", "create /c/d s1549-30", "rename /c/d /c/a", "mkdir /c/b", "mkdir /c/b/a", "work 2 1",
       "work 1 4", "work 3 3 2 after", "rename /c/b /b", "rename /b/a /b/b", "rename /c/a /b/b/a", "rename /b /c/a",
       "rename /c/a /d", "rename /d/b /c"},
      // A folder deleted where a lost move call took it, while a folder inside it is to move out onto the
      // name of the folder that held it: the move goes first, then the deletion.
      {"mkdir /c", "mkdir /c/c", "rename /c/c /c/a", "mkdir /c/d", "rename /c/d /c/c", "rename /c/c /b",
       "rename /c/a /c/b", "rename /b /c/b/c", "rename /c/b/c /c/b/b", "mkdir /c/b/c", "rename /c/b/c /d",
       "rename /c/b /c/a", "mkdir /d/c", "work 4 3", "rename /c/a/b /d/c/c", "rename /d/c /d/a", "mkdir /c/d",
       "rename /c/a /c/d/a", "work 4 2 2 after", "rename /c/d/a /d/a/b", "rmdir /d/a/b", "rename /c/d /d/d",
       "rename /d/a/c /c"},
      // A folder a lost move call took into another folder, which a lost call then took aside: the
      // folder is looked for where both calls took it.
      {"mkdir /b", "mkdir /b/d", "mkdir /b/d/a", "mkdir /b/d/b", "rename /b/d/b /c", "rename /c /b/d/c",
       "rename /b/d/a /b/a", "rename /b/d/c /d", "rename /b /d/b", "rename /d/b/a /c", "create /d/b/c s1853-74",
       "work 3 4", "rename /d/b/c /b", "work 1 2", "rename /d /c/b", "work 3 4 2 after", "rename /c/b/b /d",
       "unlink /b", "rename /c /d/d", "rename /d /c", "rename /c/d /d", "work 4 2 2 after", "work 2 4 3 after",
       "rename /d/b /b"},
      // A file deleted in that folder once it is there: it is deleted where both calls took it.
      {"mkdir /b", "mkdir /b/d", "mkdir /b/d/a", "mkdir /b/d/b", "rename /b/d/b /c", "rename /c /b/d/c",
       "rename /b/d/a /b/a", "rename /b/d/c /d", "rename /b /d/b", "create /d/a s1853-72", "rename /d/b/a /c",
       "create /d/b/c s1853-74", "work 3 4", "rename /d/b/c /b", "work 1 3", "rename /d /c/b", "work 3 4 2 after",
       "rename /c/b/b /d", "unlink /b", "rename /c /d/d", "rename /d /c", "rename /c/d /d", "work 4 2 2 after",
       "create /d/b/d s1853-108", "work 2 4 3 after", "rename /d/b /b", "rename /b/d /b/a", "unlink /b/a"},
      // A file deleted after a move call that may have taken it onto the name its folder then moves to:
      // it is deleted where it is, and the folder's move follows.
      {"mkdir /c", "create /b s1549-29", "mkdir /c/b", "mkdir /c/b/a", "rename /b /c/b/d", "rename /c/b /b",
       "mkdir /b/a/c", "rename /b/a /b/b", "work 2 1", "rename /b/b/c /c/c", "rename /b /c/a", "rename /c/a/d /c/a/a",
       "rename /c/a /d", "create /d/c s1549-70", "rename /d /c/c/a", "work 3 3", "work 0 4 3 before", "rename /c /d",
       "work 3 2 2 before", "rename /d/c/a/c /c", "rename /d/c/a/b /d/c/c", "rename /d/c/a/a /c", "rmdir /d/c/c",
       "work 4 1", "work 3 3 2 before", "unlink /c", "rename /d/c /d/b", "rename /d/b /c"},
      // Two files swap places through a new folder: one moves into a folder made where the other is, which
      // moves onto the first one's name. Each waits for the other unless one of them steps aside.
      {"mkdir /c", "mkdir /c/a", "mkdir /c/a/b", "create /c/a/a s2123-32", "rename /c/a /d", "create /d/b/a s2123-39",
       "mkdir /c/a", "rename /d/b /c/a/a", "rename /c /d/d", "work 4 0", "rename /d/d/a/a/a /d/d/b", "work 1 4",
       "work 3 2", "mkdir /d/b", "rename /d/a /d/b/c", "rename /d/d/b /d/d/c", "rename /d/d/c /d/a",
       "rename /d/b /d/d/b"},
      {"server /a one", "server /b two", "mkdir /n", "rename /a /n/c", "rename /b /a", "rename /n /b"},
      {"server /a one", "serverdir /b", "server /b/f two", "mkdir /n", "mkdir /n/m", "rename /a /n/m/c",
       "rename /b /a", "rename /n /b"},
      // A file deleted in a folder moved into a new folder, then both folders deleted: the file is deleted
      // where it is, before its folder.
      {"mkdir /a", "create /b s2737-55", "rename /b /a/c", "work 2 3", "work 3 2", "rename /a /c", "rename /c /b",
       "rename /b /d", "mkdir /a", "rename /d /a/c", "unlink /a/c/c", "rename /a /c", "rmdir /c/c", "rmdir /c"},
      // A folder's move into a folder, killed before the call; the folder is then moved onto that folder's
      // name, which is deleted: the deletion finds the folder still where it was, and goes first.
      {"mkdir /a", "rename /a /b", "mkdir /b/d", "work 3 1", "create /b/a s2414-66", "mkdir /b/c", "work 4 3",
       "rename /b/a /b/c/c", "unlink /b/c/c", "mkdir /b/a", "mkdir /b/a/a", "rename /b/c /b/d/a", "work 4 1",
       "work 4 3 3 before", "rename /b/d/a /b/a/b", "rename /b/a/b /b/d"},
      // The same, killed after the call: the folder is in the folder to be deleted, and steps out beside it.
      {"mkdir /a", "rename /a /b", "mkdir /b/d", "work 3 1", "create /b/a s2414-66", "mkdir /b/c", "work 4 3",
       "rename /b/a /b/c/c", "unlink /b/c/c", "mkdir /b/a", "mkdir /b/a/a", "rename /b/c /b/d/a", "work 4 1",
       "work 4 3 3 after", "rename /b/d/a /b/a/b", "rename /b/a/b /b/d"},
      // A file's move whose answer was lost (it went through), then a new folder made on the name the call
      // took it to, and the file moved into that folder: the file steps aside for the folder.
      {"mkdir /d", "create /c s2853-47", "work 3 2", "rename /c /d/b", "mkdir /c", "work 4 3 2 after",
       "rename /d/b /c/b", "rename /c /d/b"},
      // Two folders deleted while a folder in each moves onto the other's name, and a third folder comes
      // back to its own name in the folder that takes one of those names.
      {"mkdir /d", "rename /d /a", "mkdir /a/b", "rename /a/b /a/d", "rename /a/d /d", "rename /a /c", "mkdir /d/a",
       "mkdir /c/b", "mkdir /d/b", "work 3 0", "rename /d/a /d/b/d", "work 1 4", "work 3 2", "rename /d/b /c/c",
       "rename /c/c /c/b/b", "rmdir /d", "rename /c/b /d", "rmdir /c", "rename /d/b/d /c"},
      // A folder holding a deleted folder is moved, its old folder replaced by another moved onto that name,
      // and it is deleted where a file then takes its new name: the deletion inside goes with its own.
      {"serverdir /c", "serverdir /c/d", "serverdir /c/d/d", "serverdir /c/d/d/c", "serverdir /d", "serverdir /d/b",
       "rmdir /c/d/d/c", "rename /c/d/d /d/c", "rename /d/b /c/d", "rmdir /d/c", "create /d/c s3071-108"},
      // A file moved out of a folder that a folder's move then replaces, into a new folder that waits for
      // that move (made at its source's name, or inside its destination): the replaced folder's deletion
      // waits for the file to leave, which steps aside instead of waiting for its new folder.
      {"serverdir /a", "server /a/d one", "serverdir /b", "rename /a/d /c", "rename /b /a", "mkdir /b",
       "rename /c /b/b"},
      {"serverdir /a", "server /a/d one", "serverdir /b", "rename /a/d /c", "rename /b /a", "mkdir /a/a",
       "rename /c /a/a/d", "unlink /a/a/d"},
      // A folder moved up over its own parent, where a file inside it moves onto another one: the
      // replaced file is deleted where the server has it, not under the first file's old name.
      {"serverdir /d", "serverdir /d/c", "server /d/c/c one", "server /d/c/d two", "serverdir /a", "rename /d/c /a/b",
       "rename /a/b /d", "rename /d/c /d/d", "rename /d/d /b"},
      // A folder deleted where an unanswered move call may have taken it, below a folder whose move waits
      // for that name: the deletions inside it are sent where the server holds them, without waiting for
      // that move, so that the folder's deletion can follow.
      {"mkdir /c", "rename /c /a", "mkdir /a/c", "create /a/b s11691-41", "rename /a/c /c", "create /a/d s11691-43",
       "rename /a /c/d", "rename /c/d/b /b", "work 4 4", "unlink /c/d/d", "rename /c/d /d", "rename /c /d/b",
       "unlink /b", "rename /d /b", "work 2 3", "mkdir /a", "work 1 2 2 before", "rename /b/b /a/b",
       "rename /a/b /b"},
      {"mkdir /a", "rename /a /b", "rename /b /d", "mkdir /d/d", "create /d/d/b s2944-32", "create /a s2944-33",
       "rename /a /d/d/a", "work 4 3", "rename /d /a", "rename /a/d /a/c", "replace /a/c/b /a/b", "mkdir /b",
       "rename /a/c/a /b/d", "rename /b /a/a", "rename /a/a /d", "work 4 3", "unlink /d/d", "rename /a/c /a/a",
       "rename /a/a /d/a", "rename /d /a/a", "rename /a/a/a /a/a/d", "work 3 2", "rename /a/a/d /a/d",
       "rename /a/d /b", "work 3 3 1 after", "rename /a /b"},
      // An object stepped aside in a folder whose own move is still pending, while a new folder took that
      // folder's name: the aside object's row stays with the folder that holds it remotely when the new
      // folder moves on, and its deletion is sent there.
      {"serverdir /b", "serverdir /b/a", "serverdir /b/c", "serverdir /b/c/d", "rename /b/a /d", "rename /b/c/d /c",
       "rmdir /b/c", "rename /c /d/b", "rename /b /c", "rename /d/b /d/a", "mkdir /d/b", "rename /c /d/b/b",
       "create /d/b/b/c x", "rename /d/a /d/b/b/a", "mkdir /b", "rename /d/b /b/a", "work 3 2", "rename /b /d"},
  };
  for (const auto& script : cases) {
    SCOPED_TRACE(script.back());
    reset();
    run(script);
  }
}

// The first move's placeholder is taken by a second move before the destination is replaced: the object
// still at the first move's source is deleted all the same, also once no row holds that name any more.
TEST_F(ScriptedReplayTest, AMovedFileReplacedAfterItsOldNameWasTakenAgainIsGone) {
  for (const char* f1 : {"server /f1 other", "create /f1 other"}) {
    for (const char* last : {"rename /d0/f0 /f5", "unlink /d0/f0", "work"}) {
      SCOPED_TRACE(std::string(f1) + "; " + last);
      reset();
      run({"serverdir /d0", "server /d0/f0 zero", "server /d0/f1 one", f1, "rename /d0/f0 /f3",
           "rename /d0/f1 /d0/f0", "replace /f1 /f3", last});
    }
  }
}

}  // namespace

namespace {

// A chain of folder moves whose last folder is made of a folder below the first one's source: each move
// is sent once the folders it goes into are where they will stay, never a folder into its own child.
TEST_F(ScriptedReplayTest, AChainOfFolderMovesNeverSendsAFolderIntoItsOwnChild) {
  const std::vector<std::string> script = {
      "serverdir /d10", "serverdir /d10/d0", "server /d10/d0/f26 a", "serverdir /d10/d0/d0", "server /d10/d0/d0/f23 b",
      "serverdir /d10/d0/d8", "server /d10/d0/d8/x1 c", "server /d10/d0/d8/x2 d", "serverdir /d4",
      "serverdir /d4/d10", "server /d4/d10/a 1", "server /d4/d10/b 2", "server /d4/d10/c 3",
      "unlink /d4/d10/a", "unlink /d4/d10/b", "unlink /d4/d10/c",
      "rename /d10/d0/d8 /d4/d10", "rename /d10 /d6", "rename /d6/d0 /d4/d10/d3", "rename /d4/d10 /d4/d7",
      "rename /d4/d7 /d10"};
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run(script);
    EXPECT_TRUE(lines_with("CORVALTINE_BACKGROUND_MESSAGE").empty()) << "a move was refused";
  }
}

}  // namespace

namespace {

// A listing that lands after local changes of the folder it lists (a background refresh asked for before
// them) brings back nothing the drive removed, and a folder that takes the name shows only what it holds.
TEST_F(ScriptedReplayTest, AListingOfAFreedNameBringsBackNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"serverdir /d6", "server /d6/f16 old", "restart", "unlink /d6/f16", "rmdir /d6", "mkdir /d2",
       "rename /d2 /d6", "rename /d6 /d2", "list /d6", "mkdir /d6", "rmdir /d6"},
      {"serverdir /d6", "server /d6/f16 old", "restart", "unlink /d6/f16", "rmdir /d6", "mkdir /d6", "list /d6",
       "rmdir /d6"},
      {"serverdir /d6", "server /d6/f16 old", "restart", "unlink /d6/f16", "rmdir /d6", "mkdir /d2",
       "rename /d2 /d6", "list /d6", "list /", "rename /d6 /d2"},
      {"serverdir /d3", "serverdir /d3/d7", "server /d3/d7/f1 old", "unlink /d3/d7/f1", "rmdir /d3/d7",
       "list /d3/d7", "list /d3", "restart", "list /d3/d7", "list /d3"},
  };
  for (const Backend& b : kBackends) {
    for (const auto& script : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + script[script.size() - 2]);
      use(b);
      run(script);
    }
  }
}

}  // namespace

namespace {

// What the random sequences found once listings ran between the calls and the server held objects
// before the drive was mounted.
TEST_F(ScriptedReplayTest, ListingsAndReadsFindObjectsWhereLostMoveCallsTookThem) {
  const std::vector<std::vector<std::string>> cases = {
      // A folder below one moved away, listed at its old name: nothing comes back under the old name.
      {"serverdir /b", "serverdir /b/b", "server /b/b/a one", "rename /b /d", "list /b/b", "list /b"},
      // A file removed after an unanswered call moved it into a folder: that folder's listing shows the
      // removed file, which does not come back.
      {"serverdir /d", "server /f one", "rename /f /d/f", "work 4 1 1 after", "unlink /d/f", "list /d"},
  };
  for (const Backend& b : kBackends) {
    for (const auto& script : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + script.back());
      use(b);
      run(script);
    }
  }
}

}  // namespace

namespace {

// A folder moved away, another moved into the name it freed, both emptied and removed: each folder's
// removal reaches the remote side after everything that lies in it there, whatever names the rows carry
// by now, however the queue's passes fall between the calls.
TEST_F(ScriptedReplayTest, FoldersEmptiedAfterOneTookTheOthersNameAreRemovedAfterTheirContents) {
  const std::vector<std::string> server = {"serverdir /d0", "serverdir /d0/d3", "server /d0/d3/f1.bin one",
                                           "serverdir /d0/d3/d8", "server /d0/d3/d8/f2.bin two",
                                           "serverdir /d0/d8", "server /d0/d8/f3.bin three"};
  const std::vector<std::string> calls = {"rename /d0/d3 /d0/d2", "rename /d0/d8 /d0/d3", "unlink /d0/d2/f1.bin",
                                          "unlink /d0/d2/d8/f2.bin", "rmdir /d0/d2/d8", "unlink /d0/d3/f3.bin",
                                          "rmdir /d0/d2", "rmdir /d0/d3", "rmdir /d0"};
  // The queue's passes between two calls, as a loaded machine spaces them.
  const std::vector<std::string> gaps = {"", "work 1 1", "work 2 1", "work 3 2", "work 5 3"};
  for (const Backend& b : kBackends) {
    for (size_t after = 0; after < calls.size(); ++after) {
      for (const std::string& gap : gaps) {
        std::vector<std::string> script = server;
        for (size_t i = 0; i < calls.size(); ++i) {
          script.push_back(calls[i]);
          if (i >= after && !gap.empty()) script.push_back(gap);
        }
        SCOPED_TRACE(std::string(b.name) + ": \"" + gap + "\" from call " + std::to_string(after + 1));
        use(b);
        run(script);
        if (HasFailure()) return;
      }
    }
  }
}

// A listing asked for a folder (its remote side still at its old name) and answered after that folder was
// removed and a new one made at its name lands nowhere: the new folder shows only what it holds. Nor does
// one asked while the folder could take none (still to be made, or below a folder moving away).
// A file a lost move call took to /b, moved on by the program: the queue moves it from /b, and a listing
// asked before that (showing it at /b) brings back no file at /b.
TEST_F(ScriptedReplayTest, AListingFromBeforeAMoveOnFromWhereALostCallTookTheFileBringsNoCopyBack) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run({"server /c old", "rename /c /b", "work 5 1 1 after", "rename /b /d", "ask /", "work 5 4", "land"});
  }
}

TEST_F(ScriptedReplayTest, AListingAnsweredAfterItsFolderWasReplacedLandsNowhere) {
  const std::vector<std::vector<std::string>> cases = {
      // The folder on its way from /d10 to /d9; its file moved out first, still at /d10 remotely.
      {"serverdir /d10", "server /d10/f21 old", "mkdir /d6", "rename /d10/f21 /d6/f30", "rename /d10 /d9",
       "ask /d9", "rmdir /d9", "mkdir /d9", "work 5 20", "land", "create /d9/a new", "unlink /d9/a", "rmdir /d9"},
      // The same with the new folder not made remotely yet when the answer lands.
      {"serverdir /d10", "server /d10/f21 old", "mkdir /d6", "rename /d10/f21 /d6/f30", "rename /d10 /d9",
       "ask /d9", "rmdir /d9", "mkdir /d9", "land", "rmdir /d9"},
      // A folder listed at its own name, removed and made again meanwhile.
      {"serverdir /d9", "server /d9/f21 old", "mkdir /d6", "rename /d9/f21 /d6/f30", "ask /d9", "rmdir /d9",
       "mkdir /d9", "work 5 20", "land", "rmdir /d9"},
      // The folder removed, nothing made at its name: the answer brings back no rows below a missing folder.
      {"serverdir /d9", "server /d9/f21 old", "ask /d9", "unlink /d9/f21", "rmdir /d9", "work 5 20", "land"},
      // Asked where the server holds it while a move of the folder above is pending, the move sent before
      // the answer lands: the old path leads to no folder of the drive any more.
      {"serverdir /a", "serverdir /a/c", "server /a/c/b one", "rename /a /d", "ask /a/c", "work 4 1", "land"},
      // Asked while a new folder at the name of one moved away was still to be made: the answer is of the
      // folder moved away, and lands nowhere once the new one is made.
      {"serverdir /b", "serverdir /b/b", "rename /b /c", "mkdir /b", "ask /b", "work 4 3", "land"},
  };
  for (const Backend& b : kBackends) {
    for (const auto& script : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + script[3] + " ... " + script.back());
      use(b);
      run(script);
    }
  }
}

}  // namespace

namespace {

// A folder removed inside a folder still on its way to its new name, after a file in it moved out: the
// removal is sent where the remote side holds the folder, after the file left it from there.
TEST_F(ScriptedReplayTest, AFolderRemovedInsideAMovedFolderGoesAfterTheFileMovedOutOfIt) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run({"serverdir /d0", "serverdir /d0/d1", "server /d0/d1/f2 old", "rename /d0 /d3", "rename /d3/d1/f2 /d3/f4",
         "rmdir /d3/d1", "rename /d3/f4 /d3/d1"});
  }
}

// A file moved into a folder by a call whose answer was lost (the process ended after the remote side
// moved it), then deleted with the folder: the folder's removal waits until the file's deletion has
// looked where that call took it, whichever of the two names comes first.
TEST_F(ScriptedReplayTest, AFolderRemovedAfterAFileALostCallMovedIntoItGoesAfterTheFile) {
  for (const Backend& b : kBackends) {
    for (const char* file : {"/d0", "/f9"}) {
      SCOPED_TRACE(std::string(b.name) + " " + file);
      use(b);
      run({"serverdir /d1", std::string("server ") + file + " old", std::string("rename ") + file + " /d1/f2",
           "work 5 1 1 after", "unlink /d1/f2", "rmdir /d1"});
    }
  }
}

// A folder moved away and removed after a folder moved into its destination, while a file of it went
// back to its old name in a new folder made there: the old folder's removal waits until the file left it.
// A folder moved into a new folder along with the folder it came from, both emptied there and the new
// folder removed: the file's deletion goes where the remote side holds it, inside its folder's
// deletion, not below whatever takes the old folder's name later (here a new folder moved away).
TEST_F(ScriptedReplayTest, DeletionsInAFolderMovedInWithItsOldFolderStayWithTheirFolderAfterANewOneTakesItsName) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run({"serverdir /c", "serverdir /c/b", "server /c/b/d old", "mkdir /n", "rename /c/b /n/b", "create /c/b new",
         "rename /c /n/c", "create /c x", "unlink /n/c/b", "unlink /n/b/d", "rmdir /n/b", "rmdir /n/c", "rmdir /n",
         "unlink /c", "mkdir /c", "rename /c /a"});
  }
}

// A file moved into a folder that is on its way here but may not be at its source remotely: the file
// waits for the folder's move to find out where the folder is (or to make it), and is sent there.
TEST_F(ScriptedReplayTest, AMoveIntoAFolderThatMayNotBeAtItsSourceWaitsForThatFolder) {
  const std::vector<std::vector<std::string>> cases = {
      // A lost call may have taken the folder elsewhere already.
      {"serverdir /p", "serverdir /f", "server /a old", "rename /f /p/f", "work 5 1 1 after", "rename /p/f /g",
       "rename /a /g/a", "work 3 0", "rename /g /h", "work 0 1"},
      // The folder was made here, and the process ended before its creation reached the remote side.
      {"server /a old", "mkdir /n", "work 5 1 1 before", "rename /n /m", "rename /a /m/a", "work 3 0",
       "rename /m /h", "work 0 1"},
  };
  for (const Backend& b : kBackends) {
    for (const auto& script : cases) {
      SCOPED_TRACE(std::string(b.name) + ": " + script[3]);
      use(b);
      run(script);
    }
  }
}

// A file coming back to its name in a new folder that takes its old folder's name, the process ended
// right after the file stepped aside from the old folder: the queue finds it beside the folder, the old
// folder goes, the new one is made and the file moves in (the three waited on each other for ever).
TEST_F(ScriptedReplayTest, AFileSteppedAsideByACallLeftUnansweredIsFoundThereAndMovesIntoTheNewFolder) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run({"serverdir /b", "server /b/c old", "mkdir /d", "rename /b/c /d/c", "rename /d /b", "work 5 1 1 after"});
  }
}

TEST_F(ScriptedReplayTest, AReplacedFolderIsRemovedAfterAFileInItWentBackToItsName) {
  for (const Backend& b : kBackends) {
    SCOPED_TRACE(b.name);
    use(b);
    run({"serverdir /d0", "server /d0/f1 old", "mkdir /d3", "mkdir /d4", "rename /d0 /d3/d2", "mkdir /d0",
         "rename /d3/d2/f1 /d0/f1", "rmdir /d3/d2", "rename /d4 /d3/d2"});
  }
}

}  // namespace
