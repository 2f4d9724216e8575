// The crash test's model and comparison on their own: a wrong model would report faults the drive does not
// have, or hide those it has.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/crash_model.h"

namespace e2e::crash {
namespace {

Node file(const std::string& data) { return Node{false, data, {}}; }
Node dir() { return Node{true, {}, {}}; }

Op rename(const std::string& from, const std::string& to) {
  Op op;
  op.kind = Kind::rename, op.path = from, op.to = to;
  return op;
}

TEST(CrashModel, AFolderRenameMovesItsSubtreeAndRecordsWhereNamesWent) {
  Model m;
  m.add("d0", dir());
  m.add("d0/f0", file("a"));
  m.add("d0/d1", dir());
  m.add("d0/d1/f1", file("b"));
  m.add("d01", dir());  // a name that shares a prefix stays
  m.add("d2", dir());   // an empty folder replaced by the rename
  m.apply(rename("d0", "d2"), "#1 rename");
  EXPECT_EQ(m.state, (State{{"d01", dir()}, {"d2", dir()}, {"d2/f0", file("a")}, {"d2/d1", dir()}, {"d2/d1/f1", file("b")}}));
  EXPECT_EQ(m.removed.at("d0/d1/f1"), "#1 rename");
  EXPECT_TRUE(m.ever.count("d0/f0"));
  m.apply(rename("d2/f0", "d01/f0"), "#2 rename");
  m.apply(rename("d01/f0", "d2/d1/f1"), "#3 rename over a file");
  EXPECT_EQ(m.state.at("d2/d1/f1"), file("a"));
  EXPECT_FALSE(m.exists("d01/f0"));
}

TEST(CrashModel, EveryDifferenceIsNamedByItsKind) {
  Model m;
  m.add("gone", file("x"));
  m.add("kept", file("content"));
  m.add("folder", dir());
  Op unlink;
  unlink.kind = Kind::unlink, unlink.path = "gone";
  m.apply(unlink, "#0 unlink gone");
  const Expectation want{m.state, std::nullopt};

  struct Case {
    const char* what;
    State mount, server;
    std::vector<std::string> kinds;  // in path order
  };
  const State good = m.state;
  State resurrected = good, lost = good, changed = good, stray = good, unreadable = good;
  resurrected["gone"] = file("x");
  lost.erase("kept");
  changed["kept"] = file("contenX");
  stray["never"] = file("?");
  State part = good;
  part["kept.0A1B2C3D4E.part"] = file("cont");
  unreadable["kept"].error = "EIO";
  const std::vector<Case> cases = {
      {"the same", good, good, {}},
      {"resurrected on both sides", resurrected, resurrected, {"resurrected"}},
      {"lost on both sides", lost, lost, {"lost"}},
      {"wrong content", changed, changed, {"wrong content"}},
      {"a name never made", stray, stray, {"stray"}},
      {"an upload's temporary name", part, part, {"stray .part"}},
      {"unreadable on the mount only", unreadable, good, {"disagree", "wrong content"}},
      {"resurrected on the server only", good, resurrected, {"disagree", "resurrected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> kinds;
    for (const auto& mm : compare(m, want, c.mount, c.server, true, nullptr)) kinds.push_back(mm.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(CrashModel, TheWriteInFlightMayLeaveAPrefixOfItsBytesButNoOtherBytes) {
  const Torn torn{"f", "old", "new bytes"};
  struct Case {
    std::optional<Node> have;
    bool allowed;
  } cases[] = {
      {file("old"), true},          {file("oldnew"), true},        {file("oldnew bytes"), true},
      {file("oldnew bytesX"), false}, {file("oldX"), false},       {file("ol"), false},
      {std::nullopt, false},        {dir(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(torn.allows(c.have), c.allowed) << describe(c.have);
}

TEST(CrashModel, AWrittenSequenceReadsAsCalls) {
  std::string error;
  auto s = parse_script("server d0/f0 10; serverdir d9; mkdir d1; sleep 300; create d1/f1 5; rename d0 d1/d0; truncate d1/f1 2",
                        7, &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->server_files, (std::vector<std::pair<std::string, size_t>>{{"d0/f0", 10}}));
  EXPECT_EQ(s->server_dirs, std::vector<std::string>{"d9"});
  ASSERT_EQ(s->calls.size(), 4u);
  EXPECT_EQ(describe(s->calls[1]), "create d1/f1 (5 bytes \"<7.1>\")");
  EXPECT_EQ(s->calls[1].pause_ms, 300);
  EXPECT_EQ(describe(s->calls[2]), "rename d0 -> d1/d0");
  EXPECT_EQ(s->calls[3].length, 2u);
  EXPECT_FALSE(parse_script("rename d0", 7, &error));
  EXPECT_NE(error.find("rename"), std::string::npos);
}

// A written sequence replayed on changed code may hold calls drawn after a call that failed then: the model
// must tell which of them can succeed now.
TEST(CrashModel, AWrittenCallIsExpectedToSucceedOnlyWhereTheTreeAllowsIt) {
  Model m;
  m.add("d0", dir());
  m.add("d0/f0", file("a"));
  m.add("d1", dir());
  m.add("f1", file("b"));
  const std::vector<std::pair<const char*, bool>> cases = {
      {"create d1/f2 1", true},     {"create d0/f0 1", false},   {"create d9/f0 1", false},
      {"overwrite d0/f0 1", true},  {"overwrite d0 1", false},   {"append d9/f0 1", false},
      {"truncate f1 3", true},      {"unlink f1", true},         {"unlink d0", false},
      {"mkdir d1/d2", true},        {"mkdir d0", false},         {"mkdir f1/d2", false},
      {"rmdir d1", true},           {"rmdir d0", false},         {"rmdir f1", false},
      {"rename f1 d0/f0", true},    {"rename f1 d1", false},     {"rename f9 f2", false},
      {"rename d0 d1", true},       {"rename d1 d0/d1", true},   {"rename d0 d0/d5", false},
      {"rename d1 f1", false},      {"rename d0 d9/d0", false},  {"rename d0 d5", true},
      {"rename d1 d0", false},     {"list d0", true},           {"list f1", false},
      {"list d9", false},
  };
  for (const auto& [call, allowed] : cases) {
    std::string error;
    auto s = parse_script(call, 7, &error);
    ASSERT_TRUE(s) << call << ": " << error;
    EXPECT_EQ(m.allows(s->calls.at(0)), allowed) << call;
  }
}

// The wide draw's listings of gone folders are expected to fail; every other call must be one that can succeed.
TEST(CrashModel, EveryDrawnCallIsOneTheModelAllows) {
  for (const bool wide : {false, true}) {
    for (uint64_t seed = 1; seed <= (wide ? 10u : 30u); ++seed) {  // the payloads are slow under the sanitizers
      Rng rng(seed);
      Drawer drawer(seed, wide);
      Model m;
      for (int i = 0; i < (wide ? 200 : 60); ++i) {
        const Op op = drawer.next(rng, m, i);
        ASSERT_TRUE(m.allows(op) || (wide && op.kind == Kind::list))
            << (wide ? "wide" : "narrow") << " seed " << seed << " #" << i << " " << describe(op);
        if (m.allows(op)) m.apply(op, "#" + std::to_string(i));
      }
    }
  }
}

// The shapes that met faults only in long rounds: the wide draw must reach each of them.
TEST(CrashModel, TheWideDrawReachesTheShapesOfADeepQueue) {
  std::map<std::string, int> seen;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    Rng rng(seed);
    Drawer drawer(seed, true);
    Model m;
    std::set<std::string> freed;       // folders' paths a move took away
    std::set<std::string> moved_in;    // folders' paths a move made
    std::set<std::string> remade;      // folders' paths removed, then made again
    for (int i = 0; i < 300; ++i) {
      const Op op = drawer.next(rng, m, i);
      if (!m.allows(op)) {
        if (op.kind == Kind::list && m.ever.count(op.path)) ++seen["a listing of a gone folder"];
        continue;
      }
      const bool folder = m.is_dir(op.path);
      if (op.kind == Kind::rename && folder) {
        if (freed.count(op.to)) ++seen["a folder moved into a name a move freed"];
        freed.insert(op.path), moved_in.insert(op.to);
      }
      if (op.kind == Kind::rmdir && moved_in.count(op.path)) ++seen["a folder moved in, emptied and removed"];
      if (op.kind == Kind::rmdir) remade.insert(op.path);
      if (op.kind == Kind::mkdir && depth(op.path) >= 3) ++seen["a folder three deep"];
      if (op.kind == Kind::list && (freed.count(op.path) || remade.count(op.path))) {
        ++seen["a listing of a path moved away or made again"];
      }
      m.apply(op, "#" + std::to_string(i));
    }
  }
  for (const char* shape : {"a listing of a gone folder", "a folder moved into a name a move freed",
                            "a folder moved in, emptied and removed", "a folder three deep",
                            "a listing of a path moved away or made again"}) {
    EXPECT_GT(seen[shape], 0) << shape;
  }
}

}  // namespace
}  // namespace e2e::crash
