// The whole-drive crash test: random operation sequences on the real mount of a real sshd account, applied
// also to a model of what returned to the program; then the drive is killed with SIGKILL at a random moment
// (while the calls run or while the queue uploads, renames and deletes), or unmounted cleanly, or left
// running; it is mounted again with the same id, and once the queue has nothing left to send the mount and
// the server's folder are compared with the model.
//
// What must hold: a namespace change and a closed file's content are durable once the call returned; the
// call in flight at the kill may leave its names as before or after, and its file old, new or holding a
// prefix of the new bytes, never bytes of another file.
//
// Environment: the fixed seed list runs by default (QORM_CRASH_TEST=0 skips it); QORM_CRASH_ROUNDS=n runs n rounds from
// QORM_CRASH_SEED (else the fixed seed list); QORM_CRASH_MODE=kill|unmount|none forces the way a round ends;
// QORM_CRASH_REPORT=<file> appends every round's report there; QORM_CRASH_CALLS="mkdir d0; ..." replays a
// written sequence (see parse_script) and QORM_CRASH_KILL=ms:N|status:K fixes the kill's moment (after N ms,
// or at the queue's K-th status line); QORM_CRASH_QUIET_S bounds the wait for the queue to come to rest.
// scripts/crashtest wraps these.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/crash_model.h"
#include "e2e/drive_fixture.h"

namespace e2e {
namespace {

using namespace crash;
using Clock = std::chrono::steady_clock;

// Rounds of the suite: every way a round ends, the kill both among the calls (1, on a timer) and under the
// queue (2010, 1026: at its first status line); each of them found faults of the queue's replay before.
constexpr uint64_t kSuiteSeeds[] = {1, 1004, 1009, 2003, 2010, 1026};

enum class Mode { kill, unmount, none };

const char* mode_name(Mode m) { return m == Mode::kill ? "kill" : m == Mode::unmount ? "unmount" : "none"; }

Mode mode_for(uint64_t seed) {
  if (const char* forced = std::getenv("QORM_CRASH_MODE")) {
    const std::string f = forced;
    if (f == "kill") return Mode::kill;
    if (f == "unmount") return Mode::unmount;
    if (f == "none") return Mode::none;
  }
  const uint64_t r = seed % 5;
  return r < 3 ? Mode::kill : r == 3 ? Mode::unmount : Mode::none;
}

struct Round {
  uint64_t seed = 0;
  Mode mode = Mode::kill;
  std::string ending;             // how the drive was stopped and when
  std::string kill_spec;          // the kill's moment as QORM_CRASH_KILL takes it
  std::vector<std::string> calls;  // the op log
  std::vector<Mismatch> mismatches;
  int torn = 0;                    // torn files of the call in flight (allowed)
  std::string queue_lines;         // the drive's last status lines before it stopped
  std::string script;              // the server's files and the calls, as QORM_CRASH_CALLS takes them

  std::string report() const {
    std::ostringstream o;
    o << "=== seed " << seed << ", mode " << mode_name(mode) << ", " << calls.size() << " calls, " << mismatches.size()
      << " mismatches" << (torn ? ", torn file of the call in flight (allowed)" : "") << "\n";
    o << "ending: " << ending << "\n";
    o << "calls:\n";
    for (const auto& c : calls) o << "  " << c << "\n";
    if (!queue_lines.empty()) o << "drive's last status lines before it stopped:\n" << queue_lines;
    if (!mismatches.empty()) {
      o << "mismatches:\n";
      for (const auto& m : mismatches) o << "  " << m.kind << ": " << m.path << " [" << m.where << "] " << m.detail << "\n";
    }
    o << "replay: QORM_CRASH_MODE=" << mode_name(mode) << (kill_spec.empty() ? "" : " QORM_CRASH_KILL=" + kill_spec);
    if (const char* calls = std::getenv("QORM_CRASH_CALLS")) o << " QORM_CRASH_CALLS='" << calls << "'";
    o << " scripts/crashtest 1 " << seed << "\n";
    if (!std::getenv("QORM_CRASH_CALLS")) o << "as a written sequence: QORM_CRASH_CALLS='" << script << "'\n";
    return o.str();
  }
};

class DriveCrash : public DriveFixture {
 protected:
  // How long the queue may take to come to rest after the calls or the remount: QORM_CRASH_QUIET_S, else 120 s.
  static std::chrono::seconds quiet_bound() {
    const char* v = std::getenv("QORM_CRASH_QUIET_S");
    const long s = v ? std::strtol(v, nullptr, 10) : 0;
    return std::chrono::seconds(s > 0 ? s : 120);
  }

  void SetUp() override {
    const char* on = std::getenv("QORM_CRASH_TEST");
    if (on != nullptr && std::string(on) == "0") {
      GTEST_SKIP() << "QORM_CRASH_TEST=0 skips the crash test";
    }
    DriveFixture::SetUp();
    base_ = remote_;
  }

  // Waits until the queue has nothing left to send: "Up to date" after its last "CORVALTINE_ACTIVE" (or no
  // pass at all since `from` once the first one is due), the last call past its settling time, and that
  // for two seconds. False when it did not come within the bound or the drive ended.
  bool wait_quiet(size_t from, Clock::time_point mounted, Clock::time_point last_call) {
    const auto deadline = Clock::now() + quiet_bound();
    std::optional<Clock::time_point> idle_since;
    while (Clock::now() < deadline) {
      if (drive_->wait_exit(std::chrono::milliseconds(0)) != -2) return false;
      const auto lines = drive_->lines();
      long active = -1, done = -1;
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i] == "CORVALTINE_ACTIVE") active = static_cast<long>(i);
        if (lines[i] == kStatusUpToDate) done = static_cast<long>(i);
      }
      const auto now = Clock::now();
      const bool idle = (active < 0 ? now - mounted > std::chrono::seconds(8) : done > active) &&
                        now - last_call > std::chrono::milliseconds(4500);
      if (!idle) {
        idle_since.reset();
      } else if (!idle_since) {
        idle_since = now;
      } else if (now - *idle_since >= std::chrono::seconds(2)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::string status_tail(size_t n) const {
    std::vector<std::string> picked;
    for (const auto& l : drive_->lines()) {
      if (l.rfind("CORVALTINE_STATUS:", 0) == 0 || l == "CORVALTINE_ACTIVE") picked.push_back(l);
    }
    std::string out;
    for (size_t i = picked.size() > n ? picked.size() - n : 0; i < picked.size(); ++i) out += "  " + picked[i] + "\n";
    return out;
  }

  std::string queued() const {
    return "  queued rows (path|operation|dirty):\n" +
           query("SELECT '    ' || path, operation, dirty FROM FILES WHERE operation != '';") + "\n";
  }

  // Compares both sides with every allowed outcome and keeps the closest.
  void check(Round& round, const std::vector<std::pair<Model, Expectation>>& outcomes, bool with_server,
             const std::string& stage) {
    const State mount = read_tree(mnt_);
    const State server = with_server ? read_tree(remote_) : State();
    std::vector<Mismatch> best;
    int best_torn = 0;
    bool first = true;
    for (const auto& [model, want] : outcomes) {
      int torn = 0;
      auto found = compare(model, want, mount, server, with_server, &torn);
      if (first || found.size() < best.size()) best = std::move(found), best_torn = torn, first = false;
    }
    for (auto& m : best) {
      if (!stage.empty()) m.where = stage + " " + m.where;
      round.mismatches.push_back(std::move(m));
    }
    round.torn += best_torn > 0 ? 1 : 0;
  }

  Round run_round(uint64_t seed) {
    Round round;
    round.seed = seed;
    round.mode = mode_for(seed);
    Rng rng(seed);
    auto problem = [&](const std::string& kind, const std::string& detail) {
      round.mismatches.push_back({kind, "", "drive", detail});
    };

    // A fresh account folder and drive id, with a few files and a folder already on the server.
    const std::string folder = "r" + std::to_string(seed);
    remote_ = base_;
    mkdir_on_server(folder);
    remote_ = base_ + "/" + folder;
    id_ = "crash" + std::to_string(seed);
    Model model;
    std::optional<Script> script;
    if (const char* text = std::getenv("QORM_CRASH_CALLS")) {
      std::string error;
      script = parse_script(text, seed, &error);
      if (!script) {
        problem("bad QORM_CRASH_CALLS", error);
        return round;
      }
      for (const auto& d : script->server_dirs) {
        mkdir_on_server(d);
        for (std::string p = d; !p.empty(); p = parent_of(p)) model.add(p, Node{true, {}, {}});
      }
      for (const auto& [path, size] : script->server_files) {
        const std::string data = payload(seed, -1 - static_cast<int>(model.state.size()), size);
        put_on_server(path, data);
        for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) model.add(p, Node{true, {}, {}});
        model.add(path, Node{false, data, {}});
      }
    }
    for (uint64_t i = 0, n = rng.in(0, 3); !script && i < n; ++i) {
      const std::string path = (rng.chance(50) ? "d0/" : "") + std::string("f") + std::to_string(i);
      const std::string data = payload(seed, -1 - static_cast<int>(i), rng.in(0, 20000));
      put_on_server(path, data);
      round.script += "server " + path + " " + std::to_string(data.size()) + "; ";
      if (parent_of(path) == "d0") model.add("d0", Node{true, {}, {}});
      model.add(path, Node{false, data, {}});
    }
    if (rng.chance(50) && !script && !model.exists("d0")) {
      mkdir_on_server("d0");
      round.script += "serverdir d0; ";
      model.add("d0", Node{true, {}, {}});
    }

    if (!start_drive()) {
      problem("mount failed", "the drive did not mount");
      return round;
    }
    const auto mounted = Clock::now();
    const size_t from = mark();

    // The killer: after a random time, or at the k-th queue status line (the queue at work).
    std::atomic<bool> killed{false}, calls_done{false};
    std::thread killer;
    bool timed = rng.chance(50);
    auto kill_after = std::chrono::milliseconds(rng.in(100, 12000));
    uint64_t kth = rng.in(1, 8);
    if (const char* when = std::getenv("QORM_CRASH_KILL")) {  // "ms:N" or "status:K"
      const std::string w = when;
      timed = w.rfind("ms:", 0) == 0;
      if (timed) kill_after = std::chrono::milliseconds(std::strtol(w.c_str() + 3, nullptr, 10));
      if (w.rfind("status:", 0) == 0) kth = std::strtoull(w.c_str() + 7, nullptr, 10);
    }
    const auto extra = std::chrono::milliseconds(rng.in(0, 300));
    const Clock::time_point calls_start = Clock::now();
    std::string kill_note;
    if (round.mode == Mode::kill) {
      killer = std::thread([&] {
        if (timed) {
          std::this_thread::sleep_for(kill_after);
          kill_note = "SIGKILL on a timer";
        } else {
          uint64_t seen = 0;
          size_t next = from;
          const auto bound = Clock::now() + std::chrono::seconds(120);
          kill_note = "SIGKILL at the bound (no status line)";
          while (Clock::now() < bound) {
            long at = drive_->wait_for_line(
                [](const std::string& l) { return l.rfind("CORVALTINE_STATUS:", 0) == 0; }, next,
                std::chrono::milliseconds(250));
            if (at < 0) continue;
            next = static_cast<size_t>(at) + 1;
            const std::string line = drive_->lines()[static_cast<size_t>(at)];
            if (line == kStatusUpToDate) {
              if (!calls_done) continue;
              kill_note = "SIGKILL " + std::to_string(extra.count()) + " ms after \"Up to date\" (all calls done)";
              break;
            }
            if (++seen == kth) {
              kill_note = "SIGKILL " + std::to_string(extra.count()) + " ms after status line " + std::to_string(kth) +
                          " \"" + line + "\"";
              break;
            }
          }
          std::this_thread::sleep_for(extra);
        }
        round.queue_lines = status_tail(6);
        round.kill_spec = timed ? "ms:" + std::to_string(kill_after.count()) : "status:" + std::to_string(kth);
        killed = true;
        ::kill(drive_->pid(), SIGKILL);
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calls_start);
        kill_note += " (" + std::to_string(at.count()) + " ms after the first call)";
      });
    }

    // The program's calls.
    std::optional<Op> in_flight;
    int in_flight_index = -1;
    Clock::time_point last_call = Clock::now();
    const int drawn = static_cast<int>(rng.in(15, 60));
    const int count = script ? static_cast<int>(script->calls.size()) : drawn;
    for (int i = 0; i < count && !killed; ++i) {
      const Op op = script ? script->calls[static_cast<size_t>(i)] : next_op(rng, model, seed, i);
      if (op.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(op.pause_ms));
      if (killed) break;
      const std::string line = "#" + std::to_string(i) + " " + describe(op);
      round.script += script_of(op) + (i + 1 < count ? "; " : "");
      const CallResult r = perform(mnt_, op);
      last_call = Clock::now();
      if (r.err == 0) {
        model.apply(op, line);
        round.calls.push_back(line + ": ok");
      } else if (killed) {
        in_flight = op;
        in_flight_index = i;
        round.calls.push_back(line + ": " + r.text() + " (in flight at the kill)");
        break;
      } else {
        round.calls.push_back(line + ": " + r.text());
        problem("call failed", line + ": " + r.text());
      }
    }
    calls_done = true;

    std::vector<std::pair<Model, Expectation>> outcomes = {{model, Expectation{model.state, std::nullopt}}};
    if (in_flight) {
      Model after = model;
      after.apply(*in_flight, "#" + std::to_string(in_flight_index) + " " + describe(*in_flight) + " (in flight)");
      Expectation e{after.state, std::nullopt};
      const auto& op = *in_flight;
      if (op.kind == Kind::create || op.kind == Kind::overwrite) e.torn = Torn{op.path, "", op.data};
      if (op.kind == Kind::append) e.torn = Torn{op.path, model.state.at(op.path).data, op.data};
      outcomes.emplace_back(after, e);
    }

    switch (round.mode) {
      case Mode::kill:
        killer.join();
        round.ending = kill_note;
        drive_->wait_exit(std::chrono::seconds(30));
        break;
      case Mode::unmount: {
        check(round, outcomes, false, "live");
        const auto wait = std::chrono::milliseconds(rng.in(0, 6000));
        std::this_thread::sleep_for(wait);
        round.queue_lines = status_tail(6);
        const bool fusermount = rng.chance(50);
        const int status = fusermount ? unmount_drive() : stop_drive(SIGTERM);
        round.ending = std::string(fusermount ? "fusermount3 -u" : "SIGTERM") + " " + std::to_string(wait.count()) +
                       " ms after the last call; exit status " + std::to_string(status);
        break;
      }
      case Mode::none:
        round.ending = "no restart";
        break;
    }

    if (round.mode != Mode::none) {
      if (!start_drive()) {
        problem("mount failed", "the drive did not mount again");
        return round;
      }
      if (!wait_quiet(0, Clock::now(), Clock::now() - std::chrono::seconds(10))) {
        problem("not up to date", "no \"Up to date\" after the remount; last lines:\n" + status_tail(6) + queued());
      }
    } else if (!wait_quiet(from, mounted, last_call)) {
      problem("not up to date", "no \"Up to date\" after the calls; last lines:\n" + status_tail(6) + queued());
    }
    check(round, outcomes, true, "");
    return round;
  }

  void end_round(uint64_t seed) {
    if (drive_) stop_drive(SIGTERM);
    drive_.reset();
    unmount_leftover(mnt_);
    testing_support::remove_tree(base_ + "/r" + std::to_string(seed));
    testing_support::remove_tree(home_ + "/local/Corvaltine/sftp-crash" + std::to_string(seed));
    remote_ = base_;
  }

  std::string base_;
};

void print(const std::string& text) {
  std::cout << text << std::flush;
  if (const char* path = std::getenv("QORM_CRASH_REPORT")) {
    std::ofstream(path, std::ios::app) << text;
  }
}

TEST_F(DriveCrash, WhatReturnedSurvivesAKillAnUnmountOrNoRestart) {
  std::vector<uint64_t> seeds(std::begin(kSuiteSeeds), std::end(kSuiteSeeds));
  if (const char* n = std::getenv("QORM_CRASH_ROUNDS")) {
    const char* s = std::getenv("QORM_CRASH_SEED");
    const uint64_t first = s ? std::strtoull(s, nullptr, 10) : 1;
    seeds.clear();
    for (long i = 0, rounds = std::strtol(n, nullptr, 10); i < rounds; ++i) seeds.push_back(first + static_cast<uint64_t>(i));
  }
  std::map<std::string, int> by_kind;
  std::map<std::string, int> by_mode;
  int calls = 0, bad_rounds = 0, torn = 0, total = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const auto began = Clock::now();
    Round round = run_round(seeds[i]);
    end_round(seeds[i]);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    ++by_mode[mode_name(round.mode)];
    torn += round.torn;
    total += static_cast<int>(round.mismatches.size());
    for (const auto& m : round.mismatches) ++by_kind[m.kind];
    calls += static_cast<int>(round.calls.size());
    std::string line = "[crash] round " + std::to_string(i + 1) + "/" + std::to_string(seeds.size()) + " seed " +
                       std::to_string(round.seed) + " " + mode_name(round.mode) + ": " +
                       std::to_string(round.calls.size()) + " calls, " + std::to_string(round.mismatches.size()) +
                       " mismatches (" + std::to_string(took) + " s)\n";
    if (!round.mismatches.empty()) {
      ++bad_rounds;
      ADD_FAILURE() << round.report();
      line += round.report();
    }
    print(line);
    if (HasFatalFailure()) break;
  }
  std::string summary = "[crash] summary: " + std::to_string(seeds.size()) + " rounds (";
  for (const auto& [mode, n] : by_mode) summary += mode + " " + std::to_string(n) + ", ";
  summary += std::to_string(calls) + " calls): " + std::to_string(total) + " mismatches in " +
             std::to_string(bad_rounds) + " rounds";
  for (const auto& [kind, n] : by_kind) summary += "; " + kind + " " + std::to_string(n);
  summary += "; torn files of the call in flight (allowed) " + std::to_string(torn) + "\n";
  print(summary);
}

}  // namespace
}  // namespace e2e
