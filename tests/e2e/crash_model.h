// The model side of the whole-drive crash test: random operation sequences over a small namespace, an
// in-memory picture of what returned to the program, the calls that apply an operation to a real folder,
// and the comparison of a folder tree with the model, with each difference named by its kind.
//
// Nothing here knows the drive; the rounds (mount, kill, remount) live in crash_test.cpp. Not thread-safe:
// one round is driven by one thread.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e::crash {

// What a path holds: a folder, a file's bytes, or an error met while reading it.
struct Node {
  bool dir = false;
  std::string data;
  std::string error;  // set when the file could not be read (e.g. "EIO")
  bool operator==(const Node& o) const { return dir == o.dir && (dir || (data == o.data && error == o.error)); }
};

// Relative path ("d1/f2") -> what it holds; the root itself is not listed.
using State = std::map<std::string, Node>;

// A small deterministic generator (xorshift64*), so that a seed gives the same sequence everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
    if (x_ == 0) x_ = 1;
  }
  uint64_t next() {
    x_ ^= x_ >> 12;
    x_ ^= x_ << 25;
    x_ ^= x_ >> 27;
    return x_ * 0x2545F4914F6CDD1Dull;
  }
  // Uniform in [lo, hi].
  uint64_t in(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(unsigned percent) { return in(1, 100) <= percent; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[in(0, v.size() - 1)];
  }

 private:
  uint64_t x_;
};

// `list` reads a folder's names, which must be the model's. `hold` and `quiet` are steps of a written
// sequence, not calls: the round holds the drive's database (every later change of a row waits, as under
// another writer, until the drive is killed), or waits until the queue has come to rest.
enum class Kind { create, overwrite, append, truncate, rename, unlink, mkdir, rmdir, list, hold, quiet };

inline const char* kind_name(Kind k) {
  switch (k) {
    case Kind::create: return "create";
    case Kind::overwrite: return "overwrite";
    case Kind::append: return "append";
    case Kind::truncate: return "truncate";
    case Kind::rename: return "rename";
    case Kind::unlink: return "unlink";
    case Kind::mkdir: return "mkdir";
    case Kind::rmdir: return "rmdir";
    case Kind::list: return "list";
    case Kind::hold: return "holddb";
    case Kind::quiet: return "quiet";
  }
  return "?";
}

struct Op {
  Kind kind = Kind::create;
  std::string path;
  std::string to;       // rename's target
  std::string data;     // bytes written by create, overwrite, append
  size_t length = 0;    // truncate's new size
  int pause_ms = 0;     // how long the program waits before the call
};

// Bytes that say which round and operation wrote them, so that misplaced bytes name their source.
inline std::string payload(uint64_t seed, int op, size_t size) {
  std::string tag = "<" + std::to_string(seed) + "." + std::to_string(op) + ">";
  std::string out = tag.substr(0, std::min(size, tag.size()));
  uint64_t x = seed * 1000003u + static_cast<uint64_t>(op) * 7919u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += static_cast<char>('a' + x % 26);
  }
  return out;
}

inline std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

inline std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

inline bool inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

inline int depth(const std::string& path) {
  return path.empty() ? 0 : 1 + static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// The model: what the calls that returned have made, and where every name that left it went.
class Model {
 public:
  State state;
  std::set<std::string> ever;                  // every name the program saw or made
  std::map<std::string, std::string> removed;  // name -> the call that took it away

  void add(const std::string& path, Node node) {
    ever.insert(path);
    removed.erase(path);
    state[path] = std::move(node);
  }

  bool is_dir(const std::string& path) const {
    if (path.empty()) return true;
    auto it = state.find(path);
    return it != state.end() && it->second.dir;
  }
  bool is_file(const std::string& path) const {
    auto it = state.find(path);
    return it != state.end() && !it->second.dir;
  }
  bool exists(const std::string& path) const { return path.empty() || state.count(path) != 0; }
  bool empty_dir(const std::string& path) const {
    if (!is_dir(path)) return false;
    return std::none_of(state.begin(), state.end(), [&](const auto& e) { return inside(e.first, path); });
  }
  std::vector<std::string> dirs() const {  // with "" for the root
    std::vector<std::string> out = {""};
    for (const auto& [p, n] : state) {
      if (n.dir) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& [p, n] : state) {
      if (!n.dir) out.push_back(p);
    }
    return out;
  }
  // A folder's names as a listing gives them, sorted, each folder's with a trailing '/'.
  std::vector<std::string> listing(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& [p, n] : state) {
      if (parent_of(p) == folder) out.push_back(p.substr(folder.empty() ? 0 : folder.size() + 1) + (n.dir ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  int subtree_height(const std::string& path) const {
    int h = 0;
    for (const auto& [p, n] : state) {
      if (inside(p, path)) h = std::max(h, depth(p) - depth(path));
    }
    return h;
  }

  // Whether `op` can succeed on a tree like the model's. A written sequence replayed on code that
  // behaves differently from the run it was drawn in may hold calls the model now refuses.
  bool allows(const Op& op) const {
    const bool in_folder = is_dir(parent_of(op.path));
    switch (op.kind) {
      case Kind::create:
      case Kind::mkdir: return in_folder && !exists(op.path);
      case Kind::overwrite:
      case Kind::append:
      case Kind::truncate:
      case Kind::unlink: return is_file(op.path);
      case Kind::rmdir: return !op.path.empty() && empty_dir(op.path);
      case Kind::list: return is_dir(op.path);
      case Kind::hold:
      case Kind::quiet: return true;
      case Kind::rename:
        if (op.path.empty() || !exists(op.path) || !is_dir(parent_of(op.to))) return false;
        if (op.to == op.path) return true;
        if (is_file(op.path)) return !is_dir(op.to);
        return !inside(op.to, op.path) && !is_file(op.to) && (!exists(op.to) || empty_dir(op.to));
    }
    return false;
  }

  // Applies an operation that returned success; `what` names the call for the removal record.
  void apply(const Op& op, const std::string& what) {
    switch (op.kind) {
      case Kind::create:
      case Kind::overwrite: add(op.path, Node{false, op.data, {}}); break;
      case Kind::append: state[op.path].data += op.data; break;
      case Kind::truncate: state[op.path].data.resize(op.length, '\0'); break;
      case Kind::mkdir: add(op.path, Node{true, {}, {}}); break;
      case Kind::unlink:
      case Kind::rmdir:
        state.erase(op.path);
        removed[op.path] = what;
        break;
      case Kind::list:
      case Kind::hold:
      case Kind::quiet: break;
      case Kind::rename: {
        std::vector<std::pair<std::string, Node>> moved;
        for (auto it = state.begin(); it != state.end();) {
          if (it->first != op.path && !inside(it->first, op.path)) {
            ++it;
            continue;
          }
          moved.emplace_back(op.to + it->first.substr(op.path.size()), it->second);
          removed[it->first] = what;
          it = state.erase(it);
        }
        state.erase(op.to);  // a replaced file or empty folder
        for (auto& [p, n] : moved) add(p, std::move(n));
        break;
      }
    }
  }
};

// The names and bounds a draw works in, and how it picks the folder a new name goes into.
struct Namespace {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  int max_depth = 4;
  bool deeper = false;  // the deeper of two folders drawn, so that trees grow past two levels
};

inline const Namespace& narrow_names() {
  static const Namespace n{{"f0", "f1", "f2", "f3", "f4", "f5"}, {"d0", "d1", "d2", "d3", "d4"}, 4, false};
  return n;
}

inline const Namespace& wide_names() {
  static const Namespace n{{"f0", "f1", "f2", "f3", "f4", "f5"},
                           {"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}, 4, true};
  return n;
}

// Draws one call that the model says is valid, in `names`.
inline Op draw_call(Rng& rng, const Model& m, uint64_t seed, int index, const Namespace& names) {
  Op op;
  op.pause_ms = rng.chance(30) ? static_cast<int>(rng.in(10, 400)) : 0;
  auto size = [&]() -> size_t {
    uint64_t r = rng.in(1, 100);
    if (r <= 5) return 0;
    if (r <= 60) return rng.in(1, 4096);
    if (r <= 93) return rng.in(4097, 65536);
    return rng.in(65537, 1 << 20);  // large enough for the kill to find its upload under way
  };
  const auto files = m.files();
  const auto dirs = m.dirs();
  auto pick_dir = [&]() -> std::string {
    const std::string& a = rng.pick(dirs);
    if (!names.deeper) return a;
    const std::string& b = rng.pick(dirs);
    return depth(b) > depth(a) ? b : a;
  };
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint64_t r = rng.in(1, 100);
    if (r <= 20) {  // create
      const std::string dir = pick_dir();
      const std::string path = join(dir, rng.pick(names.files));
      if (m.exists(path)) continue;
      op.kind = Kind::create, op.path = path, op.data = payload(seed, index, size());
      return op;
    }
    if (r <= 32 && !files.empty()) {  // overwrite
      op.kind = Kind::overwrite, op.path = rng.pick(files), op.data = payload(seed, index, size());
      return op;
    }
    if (r <= 40 && !files.empty()) {  // append
      op.kind = Kind::append, op.path = rng.pick(files), op.data = payload(seed, index, std::max<size_t>(1, size() / 4));
      return op;
    }
    if (r <= 46 && !files.empty()) {  // truncate, shorter or longer
      op.kind = Kind::truncate, op.path = rng.pick(files);
      op.length = static_cast<size_t>(rng.in(0, m.state.at(op.path).data.size() + 5000));
      return op;
    }
    if (r <= 60 && !files.empty()) {  // rename a file, within or across folders, maybe over another file
      const std::string from = rng.pick(files);
      const std::string to = join(pick_dir(), rng.pick(names.files));
      if (to == from || m.is_dir(to)) continue;
      op.kind = Kind::rename, op.path = from, op.to = to;
      return op;
    }
    if (r <= 68 && dirs.size() > 1) {  // rename a folder with its subtree, maybe over an empty folder
      const std::string from = dirs[rng.in(1, dirs.size() - 1)];
      const std::string into = pick_dir();
      const std::string to = join(into, rng.pick(names.dirs));
      if (to == from || into == from || inside(into, from) || m.is_file(to)) continue;
      if (m.exists(to) && !m.empty_dir(to)) continue;
      if (depth(to) + m.subtree_height(from) > names.max_depth) continue;
      op.kind = Kind::rename, op.path = from, op.to = to;
      return op;
    }
    if (r <= 78 && !files.empty()) {  // unlink
      op.kind = Kind::unlink, op.path = rng.pick(files);
      return op;
    }
    if (r <= 90) {  // mkdir
      const std::string dir = pick_dir();
      const std::string path = join(dir, rng.pick(names.dirs));
      if (m.exists(path) || depth(path) > names.max_depth) continue;
      op.kind = Kind::mkdir, op.path = path;
      return op;
    }
    std::vector<std::string> empty;  // rmdir
    for (const auto& d : dirs) {
      if (!d.empty() && m.empty_dir(d)) empty.push_back(d);
    }
    if (empty.empty()) continue;
    op.kind = Kind::rmdir, op.path = rng.pick(empty);
    return op;
  }
  // A crowded namespace: make room.
  op.kind = files.empty() ? Kind::mkdir : Kind::unlink;
  op.path = files.empty() ? "x" + std::to_string(index) : files.front();
  return op;
}

// Draws the next operation that the model says is valid: the draw the suite's seeds were found with.
inline Op next_op(Rng& rng, const Model& m, uint64_t seed, int index) {
  return draw_call(rng, m, seed, index, narrow_names());
}

// Draws a round's calls. The narrow draw is next_op's. The wide one also draws, as runs of calls that
// follow each other at once, the shapes that met faults only while the queue was deep in a chain of moves:
// a folder moved into the name another folder's move just freed, folders emptied and removed right after
// a move, a folder made again where one was removed, trees three and four folders deep, and listings of
// the paths those calls changed (of a gone folder too, which must fail). Every call of a run is checked
// against the model again when its turn comes: a call that failed before it ends the run.
class Drawer {
 public:
  Drawer(uint64_t seed, bool wide) : seed_(seed), wide_(wide) {}

  Op next(Rng& rng, const Model& m, int index) {
    while (!planned_.empty()) {
      Op op = planned_.front();
      planned_.pop_front();
      if (op.kind != Kind::list && !m.allows(op)) {
        planned_.clear();
        break;
      }
      if (op.kind == Kind::create) op.data = payload(seed_, index, op.length), op.length = 0;
      return op;
    }
    if (!wide_) return next_op(rng, m, seed_, index);
    const uint64_t r = rng.in(1, 100);
    Model sim = m;
    if (r <= 10) take_freed_name(rng, sim);
    else if (r <= 16) empty_and_remove(rng, sim, pick_folder(rng, sim), rng.chance(50));
    else if (r <= 20) made_again(rng, sim);
    else if (r <= 26) deep_tree(rng, sim);
    else if (r <= 34) list(rng.chance(60) || changed_.empty() ? pick_folder(rng, sim) : rng.pick(changed_), sim);
    if (!planned_.empty()) return next(rng, m, index);
    return draw_call(rng, m, seed_, index, wide_names());
  }

 private:
  // Adds `op` to the run when the model, as the run leaves it, allows it (a listing always).
  bool plan(Model& sim, Op op) {
    if (op.kind != Kind::list && !sim.allows(op)) return false;
    sim.apply(op, "");
    planned_.push_back(std::move(op));
    return true;
  }
  bool plan(Model& sim, Kind kind, const std::string& path, const std::string& to = "") {
    Op op;
    op.kind = kind, op.path = path, op.to = to;
    return plan(sim, op);
  }
  void list(const std::string& path, Model& sim) {
    if (!path.empty()) plan(sim, Kind::list, path);
  }
  void changed(const std::string& path) {
    changed_.push_back(path);
    if (changed_.size() > 8) changed_.erase(changed_.begin());
  }
  static std::string pick_folder(Rng& rng, const Model& sim) {
    const auto dirs = sim.dirs();
    return dirs.size() > 1 ? dirs[rng.in(1, dirs.size() - 1)] : std::string();
  }

  // mv -T A B (B often A's sibling), then mv -T C A: a name freed and taken again by a folder from
  // elsewhere; the three paths listed; then maybe both emptied and removed.
  void take_freed_name(Rng& rng, Model& sim) {
    const Namespace& n = wide_names();
    const std::string a = pick_folder(rng, sim);
    if (a.empty()) return deep_tree(rng, sim);
    std::string b;
    for (int attempt = 0; attempt < 10 && b.empty(); ++attempt) {
      const std::string into = rng.chance(70) ? parent_of(a) : rng.pick(sim.dirs());
      const std::string to = join(into, rng.pick(n.dirs));
      if (to != a && depth(to) + sim.subtree_height(a) <= n.max_depth && sim.allows(rename_op(a, to))) b = to;
    }
    if (b.empty() || !plan(sim, rename_op(a, b))) return;
    changed(a);
    std::vector<std::string> from;
    for (const auto& c : sim.dirs()) {
      if (!c.empty() && c != b && !inside(c, b) && depth(a) + sim.subtree_height(c) <= n.max_depth &&
          sim.allows(rename_op(c, a))) {
        from.push_back(c);
      }
    }
    if (from.empty()) {
      plan(sim, Kind::mkdir, a);
    } else {
      const std::string c = rng.pick(from);
      plan(sim, rename_op(c, a));
      changed(c);
      list(parent_of(c), sim);
    }
    list(parent_of(a), sim);
    list(a, sim);
    list(b, sim);
    if (rng.chance(50)) empty_and_remove(rng, sim, b, false);
    if (rng.chance(50)) empty_and_remove(rng, sim, a, rng.chance(50));
  }

  // rm of every file below, rmdir of every folder deepest first, then of the folder, maybe of its
  // parents as they empty.
  void empty_and_remove(Rng& rng, Model& sim, const std::string& folder, bool climb) {
    if (folder.empty() || !sim.is_dir(folder)) return;
    std::vector<std::string> below;
    for (const auto& [p, node] : sim.state) {
      if (inside(p, folder)) below.push_back(p);
    }
    std::stable_sort(below.begin(), below.end(), [&](const std::string& x, const std::string& y) {
      const bool fx = sim.is_file(x), fy = sim.is_file(y);
      return fx != fy ? fx : depth(x) > depth(y);
    });
    for (const auto& p : below) plan(sim, sim.is_file(p) ? Kind::unlink : Kind::rmdir, p);
    plan(sim, Kind::rmdir, folder);
    changed(folder);
    for (std::string up = parent_of(folder); climb && !up.empty() && sim.empty_dir(up); up = parent_of(up)) {
      plan(sim, Kind::rmdir, up);
      changed(up);
      climb = rng.chance(70);
    }
    if (rng.chance(50)) list(folder, sim);
  }

  // A folder emptied and removed, made again at once, listed, and given a file.
  void made_again(Rng& rng, Model& sim) {
    const std::string folder = pick_folder(rng, sim);
    if (folder.empty()) return;
    empty_and_remove(rng, sim, folder, false);
    plan(sim, Kind::mkdir, folder);
    list(folder, sim);
    if (rng.chance(50)) create(rng, sim, join(folder, rng.pick(wide_names().files)));
  }

  // Folders made down to three or four levels below the root, with a file or two on the way.
  void deep_tree(Rng& rng, Model& sim) {
    const Namespace& n = wide_names();
    std::string at;
    for (const auto& d : sim.dirs()) {
      if (depth(d) <= 1 && rng.chance(50)) at = d;
    }
    const int bottom = static_cast<int>(rng.in(3, static_cast<uint64_t>(n.max_depth)));
    while (depth(at) < bottom) {
      const std::string next = join(at, rng.pick(n.dirs));
      if (sim.is_file(next)) return;
      if (!sim.exists(next)) plan(sim, Kind::mkdir, next);
      at = next;
      if (rng.chance(40)) create(rng, sim, join(at, rng.pick(n.files)));
    }
    create(rng, sim, join(at, rng.pick(n.files)));
  }

  // A planned create carries its size in `length` until its turn gives it its bytes.
  void create(Rng& rng, Model& sim, const std::string& path) {
    Op op;
    op.kind = Kind::create, op.path = path, op.length = static_cast<size_t>(rng.in(0, 20000));
    plan(sim, op);
  }

  static Op rename_op(const std::string& from, const std::string& to) {
    Op op;
    op.kind = Kind::rename, op.path = from, op.to = to;
    return op;
  }

  uint64_t seed_;
  bool wide_;
  std::deque<Op> planned_;
  std::vector<std::string> changed_;  // the last folders whose path a run moved away or removed
};

// A sequence written by hand, to replay a finding: calls separated by ';', such as
//   "server d0/f0 100; mkdir d1; create d1/f1 5000; sleep 300; rename d0 d1/d0; unlink d1/d0/f0"
// "server PATH SIZE" and "serverdir PATH" put things on the server before the mount; "sleep MS" pauses
// before the next call; "holddb" and "quiet" are the steps of Kind; sizes make the payload of that call.
struct Script {
  std::vector<std::pair<std::string, size_t>> server_files;
  std::vector<std::string> server_dirs;
  std::vector<Op> calls;
};

inline std::optional<Script> parse_script(const std::string& text, uint64_t seed, std::string* error) {
  Script out;
  int pause = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> w;
    std::string word;
    for (size_t i = start; i <= end; ++i) {
      if (i == end || text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
        if (!word.empty()) w.push_back(word), word.clear();
      } else {
        word += text[i];
      }
    }
    start = end + 1;
    if (w.empty()) continue;
    auto number = [&](size_t i) { return i < w.size() ? static_cast<size_t>(std::strtoull(w[i].c_str(), nullptr, 10)) : 0; };
    Op op;
    op.path = w.size() > 1 ? w[1] : "";
    const std::string& verb = w[0];
    if (verb == "server" && w.size() == 3) {
      out.server_files.emplace_back(w[1], number(2));
      continue;
    }
    if (verb == "serverdir" && w.size() == 2) {
      out.server_dirs.push_back(w[1]);
      continue;
    }
    if (verb == "sleep" && w.size() == 2) {
      pause += static_cast<int>(number(1));
      continue;
    }
    const int index = static_cast<int>(out.calls.size());
    if ((verb == "create" || verb == "overwrite" || verb == "append") && w.size() == 3) {
      op.kind = verb == "create" ? Kind::create : verb == "overwrite" ? Kind::overwrite : Kind::append;
      op.data = payload(seed, index, number(2));
    } else if (verb == "truncate" && w.size() == 3) {
      op.kind = Kind::truncate, op.length = number(2);
    } else if (verb == "rename" && w.size() == 3) {
      op.kind = Kind::rename, op.to = w[2];
    } else if ((verb == "holddb" || verb == "quiet") && w.size() == 1) {
      op.kind = verb == "holddb" ? Kind::hold : Kind::quiet;
    } else if ((verb == "unlink" || verb == "mkdir" || verb == "rmdir" || verb == "list") && w.size() == 2) {
      op.kind = verb == "unlink" ? Kind::unlink : verb == "mkdir" ? Kind::mkdir : verb == "rmdir" ? Kind::rmdir : Kind::list;
    } else {
      if (error) *error = "cannot read \"" + w[0] + "\" with " + std::to_string(w.size() - 1) + " words";
      return std::nullopt;
    }
    op.pause_ms = pause;
    pause = 0;
    out.calls.push_back(op);
  }
  return out;
}

inline std::string shorten(const std::string& s, size_t n = 24) {
  std::string out;
  for (char c : s.substr(0, n)) out += (c >= 32 && c < 127) ? c : '.';
  return s.size() > n ? out + "..." : out;
}

inline std::string describe(const std::optional<Node>& n) {
  if (!n) return "<absent>";
  if (n->dir) return "<dir>";
  if (!n->error.empty()) return "<unreadable: " + n->error + ">";
  return std::to_string(n->data.size()) + " bytes \"" + shorten(n->data) + "\"";
}

inline std::string describe(const Op& op) {
  if (op.kind == Kind::hold || op.kind == Kind::quiet) return kind_name(op.kind);
  std::string out = std::string(kind_name(op.kind)) + " " + op.path;
  switch (op.kind) {
    case Kind::create:
    case Kind::overwrite:
    case Kind::append: out += " (" + std::to_string(op.data.size()) + " bytes \"" + shorten(op.data, 16) + "\")"; break;
    case Kind::truncate: out += " to " + std::to_string(op.length); break;
    case Kind::rename: out += " -> " + op.to; break;
    default: break;
  }
  return out;
}

// The call in the form parse_script reads.
inline std::string script_of(const Op& op) {
  std::string out = op.pause_ms ? "sleep " + std::to_string(op.pause_ms) + "; " : "";
  if (op.kind == Kind::hold || op.kind == Kind::quiet) return out + kind_name(op.kind);
  out += std::string(kind_name(op.kind)) + " " + op.path;
  switch (op.kind) {
    case Kind::create:
    case Kind::overwrite:
    case Kind::append: return out + " " + std::to_string(op.data.size());
    case Kind::truncate: return out + " " + std::to_string(op.length);
    case Kind::rename: return out + " " + op.to;
    default: return out;
  }
}

// The outcome of a call on a real folder: 0, or the errno and the step that failed; a listing's names
// in the form of Model::listing.
struct CallResult {
  CallResult() = default;
  CallResult(int e, const char* s) : err(e), step(s) {}
  int err = 0;
  const char* step = "";
  std::vector<std::string> listing;
  std::string text() const {
    if (err == 0) return "ok";
    return std::string(step) + " failed: " + std::strerror(err);
  }
};

inline CallResult write_all(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    // Pieces of odd sizes, so that a torn write can stop anywhere.
    const size_t n = std::min<size_t>(data.size() - off, 70001);
    ssize_t w = ::write(fd, data.data() + off, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return {errno, "write"};
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

inline CallResult list_folder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return {errno, "opendir"};
  CallResult r;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((path + "/" + name).c_str(), &st) != 0) {
      r = {errno, "lstat"};
      break;
    }
    r.listing.push_back(name + (S_ISDIR(st.st_mode) ? "/" : ""));
    errno = 0;
  }
  if (r.err == 0 && errno != 0) r = {errno, "readdir"};
  ::closedir(d);
  std::sort(r.listing.begin(), r.listing.end());
  return r;
}

// Applies `op` under `root` with the calls a program makes.
inline CallResult perform(const std::string& root, const Op& op) {
  const std::string path = root + "/" + op.path;
  auto with_file = [&](int flags) -> CallResult {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return {errno, "open"};
    CallResult r = write_all(fd, op.data);
    if (::close(fd) != 0 && r.err == 0) r = {errno, "close"};
    return r;
  };
  switch (op.kind) {
    case Kind::create: return with_file(O_CREAT | O_EXCL);
    case Kind::overwrite: return with_file(O_TRUNC);
    case Kind::append: return with_file(O_APPEND);
    case Kind::truncate:
      if (::truncate(path.c_str(), static_cast<off_t>(op.length)) != 0) return {errno, "truncate"};
      return {};
    case Kind::rename:
      if (::rename(path.c_str(), (root + "/" + op.to).c_str()) != 0) return {errno, "rename"};
      return {};
    case Kind::unlink:
      if (::unlink(path.c_str()) != 0) return {errno, "unlink"};
      return {};
    case Kind::mkdir:
      if (::mkdir(path.c_str(), 0755) != 0) return {errno, "mkdir"};
      return {};
    case Kind::rmdir:
      if (::rmdir(path.c_str()) != 0) return {errno, "rmdir"};
      return {};
    case Kind::list: return list_folder(path);
    case Kind::hold:
    case Kind::quiet: return {};
  }
  return {EINVAL, "?"};
}

inline std::string errno_name(int e) {
  switch (e) {
    case EIO: return "EIO";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case ENOTCONN: return "ENOTCONN";
    case ECONNABORTED: return "ECONNABORTED";
    default: return std::strerror(e);
  }
}

// Reads the tree under `root`; a folder that cannot be listed shows as a node with an error.
inline void read_tree(const std::string& root, const std::string& rel, State& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (!rel.empty()) out[rel].error = "cannot list: " + errno_name(errno);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    const std::string p = join(rel, name);
    const std::string full = root + "/" + p;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      out[p].error = "cannot stat: " + errno_name(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out[p].dir = true;
      read_tree(root, p, out);
      continue;
    }
    Node& n = out[p];
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      n.error = errno_name(errno);
      continue;
    }
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) n.data.append(buf, static_cast<size_t>(r));
    if (r < 0) n.error = errno_name(errno);
    ::close(fd);
  }
}

inline State read_tree(const std::string& root) {
  State s;
  read_tree(root, "", s);
  return s;
}

// One difference between the model and what a side holds.
struct Mismatch {
  std::string kind;   // "resurrected", "lost", "wrong content", "stray", "stray .part", "disagree"
  std::string path;
  std::string where;  // "mount", "server", "mount and server"
  std::string detail;
};

// The file the call in flight at the kill was writing: it may hold `base` followed by any prefix of `data`.
struct Torn {
  std::string path;
  std::string base;
  std::string data;
  bool allows(const std::optional<Node>& n) const {
    if (!n || n->dir || !n->error.empty() || n->data.size() < base.size()) return false;
    return n->data.compare(0, base.size(), base) == 0 && n->data.size() <= base.size() + data.size() &&
           n->data.compare(base.size(), std::string::npos, data, 0, n->data.size() - base.size()) == 0;
  }
};

// What may be found: the model, and the torn file of the call in flight, if any.
struct Expectation {
  State state;
  std::optional<Torn> torn;
};

inline std::optional<Node> lookup(const State& s, const std::string& p) {
  auto it = s.find(p);
  if (it == s.end()) return std::nullopt;
  return it->second;
}

inline size_t first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Compares the mount and the server with one expectation; `torn_seen` counts a torn file that was allowed.
inline std::vector<Mismatch> compare(const Model& model, const Expectation& want, const State& mount,
                                     const State& server, const bool check_server, int* torn_seen) {
  std::set<std::string> paths;
  for (const State* s : {&want.state, &mount, &server}) {
    for (const auto& [p, n] : *s) paths.insert(p);
  }
  std::vector<Mismatch> out;
  for (const auto& p : paths) {
    const auto expected = lookup(want.state, p);
    const auto on_mount = lookup(mount, p);
    const auto on_server = check_server ? lookup(server, p) : on_mount;
    auto fits = [&](const std::optional<Node>& have) {
      if (have == expected) return true;
      if (want.torn && want.torn->path == p && want.torn->allows(have)) {
        if (torn_seen) ++*torn_seen;
        return true;
      }
      return false;
    };
    auto kind_of = [&](const std::optional<Node>& have) -> std::string {
      if (!expected) {
        if (model.ever.count(p)) return "resurrected";
        // An upload's temporary name left behind is a fault of its own, apart from namespace replay.
        return p.size() > 5 && p.compare(p.size() - 5, 5, ".part") == 0 ? "stray .part" : "stray";
      }
      if (!have) return "lost";
      return "wrong content";
    };
    auto detail = [&](const std::optional<Node>& have) {
      std::string d = "expected " + describe(expected) + ", found " + describe(have);
      if (expected && have && !expected->dir && !have->dir && have->error.empty()) {
        d += " (first difference at byte " + std::to_string(first_difference(expected->data, have->data)) + ")";
      }
      if (!expected) {
        auto r = model.removed.find(p);
        if (r != model.removed.end()) d += "; taken away by " + r->second;
      }
      return d;
    };
    const bool mount_ok = fits(on_mount);
    const bool server_ok = !check_server || fits(on_server);
    if (on_mount == on_server) {
      if (!mount_ok) out.push_back({kind_of(on_mount), p, check_server ? "mount and server" : "mount", detail(on_mount)});
      continue;
    }
    out.push_back({"disagree", p, "mount vs server",
                   "mount " + describe(on_mount) + ", server " + describe(on_server) + ", expected " + describe(expected)});
    if (!mount_ok) out.push_back({kind_of(on_mount), p, "mount", detail(on_mount)});
    if (!server_ok) out.push_back({kind_of(on_server), p, "server", detail(on_server)});
  }
  return out;
}

}  // namespace e2e::crash
