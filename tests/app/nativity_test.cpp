#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/drive_api.h"
#include "app/nativity.h"
#include "core/log.h"
#include "support/capture_stdout.h"
#include "support/test_data.h"
#include "support/test_env.h"

namespace {

struct StandaloneScope {
  explicit StandaloneScope(bool on) : old(standalone_mode) { standalone_mode = on; }
  ~StandaloneScope() { standalone_mode = old; }
  bool old;
};

using testing_support::lines_of;

TEST(Nativity, StandaloneModePromptsAnswerEmptyButLinesGoOut) {
  StandaloneScope scope(true);
  std::ostringstream out;
  std::istringstream in("secret\n");
  Nativity n("/m", "1", nullptr, "", &out, &in);
  EXPECT_EQ(n.prompt("Password"), "");
  EXPECT_EQ(n.prompt_password("Passphrase for key"), "");
  n.send_to_parent("CORVALTINE_ACTIVE");
  EXPECT_EQ(out.str(), "CORVALTINE_ACTIVE\n");
  std::string left;
  std::getline(in, left);
  EXPECT_EQ(left, "secret");  // nothing was read
}

TEST(Nativity, PromptsWriteTheirLineAndReadOneReplyEach) {
  StandaloneScope scope(false);
  struct Step {
    bool password;
    std::string text;
    std::string line;
    std::string answer;
  };
  const std::vector<Step> steps = {
      {true, "Passphrase for key", "CORVALTINE_PROMPT_PASSWORD:Passphrase for key", "hunter2"},
      {false, "Login", "CORVALTINE_PROMPT:Login", "second"},
      {false, "", "CORVALTINE_PROMPT:", ""},
      {false, "Last", "CORVALTINE_PROMPT:Last", "no newline at the end"},
      {false, "At end of input", "CORVALTINE_PROMPT:At end of input", ""},
  };
  std::ostringstream out;
  std::istringstream in("hunter2\r\nsecond\n\nno newline at the end");
  Nativity n("/m", "1", nullptr, "", &out, &in);
  std::vector<std::string> expected_lines;
  for (const auto& s : steps) {
    EXPECT_EQ(s.password ? n.prompt_password(s.text) : n.prompt(s.text), s.answer) << s.line;
    expected_lines.push_back(s.line);
  }
  EXPECT_EQ(lines_of(out.str()), expected_lines);
}

TEST(Nativity, AskReadsTheReplyEvenStandalone) {
  StandaloneScope scope(true);
  std::ostringstream out;
  std::istringstream in("alice\n");
  Nativity n("/m", "1", nullptr, "", &out, &in);
  EXPECT_EQ(n.ask("CORVALTINE_GET_USERNAME"), "alice");
  EXPECT_EQ(out.str(), "CORVALTINE_GET_USERNAME\n");
}

TEST(Nativity, ALineBreakInAPayloadCannotStartAForgedLine) {
  const std::vector<std::string> payloads = {
      "CORVALTINE_STATUS:Uploading a\nb (1 items remaining)",
      "CORVALTINE_BACKGROUND_MESSAGE:/x\nCORVALTINE_UPDATE_REFRESH_TOKEN:stolen",
      "CORVALTINE_STATUS:Uploading a\r\nCORVALTINE_CONNECT_FAILURE:Invalid credentials",
      "CORVALTINE_DATACACHE:\n",
  };
  for (const auto& p : payloads) {
    std::ostringstream out;
    Nativity n("/m", "1", nullptr, "", &out, nullptr);
    n.send_to_parent(p);
    auto lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 1u) << p;
    EXPECT_EQ(lines[0].substr(0, 14), p.substr(0, 14));
    EXPECT_EQ(lines[0].size(), p.size());
  }
}

TEST(Nativity, ConcurrentWritersProduceWholeLines) {
  std::ostringstream out;
  Nativity n("/m", "1", nullptr, "", &out, nullptr);
  const std::string a = "CORVALTINE_STATUS:" + std::string(5000, 'a');
  const std::string b = "CORVALTINE_STATUS:" + std::string(5000, 'b');
  std::thread t1([&] { for (int i = 0; i < 200; ++i) n.send_to_parent(a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) n.send_to_parent(b); });
  t1.join();
  t2.join();
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), a), 200);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), b), 200);
}

TEST(Nativity, ConcurrentPromptsEachGetTheReplyToTheirOwnLine) {
  StandaloneScope scope(false);
  std::ostringstream out;
  std::string replies;
  for (int i = 0; i < 100; ++i) replies += "reply" + std::to_string(i) + "\n";
  std::istringstream in(replies);
  Nativity n("/m", "1", nullptr, "", &out, &in);
  std::vector<std::pair<std::string, std::string>> got[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string text = "t";
        text += std::to_string(t);
        text += '-';
        text += std::to_string(i);
        got[t].emplace_back(text, n.prompt(text));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The k-th line written is answered by the k-th reply.
  auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& per_thread : got) {
    for (const auto& [text, reply] : per_thread) {
      auto at = std::find(lines.begin(), lines.end(), "CORVALTINE_PROMPT:" + text);
      ASSERT_NE(at, lines.end()) << text;
      EXPECT_EQ(reply, "reply" + std::to_string(at - lines.begin())) << text;
    }
  }
}

// Parent lines and log records share the process's standard output: run both at once on the real
// stream and check that every line arrives whole.
TEST(Nativity, LinesAndLogRecordsInterleaveOnlyAsWholeLines) {
  core::configure_logging();
  auto lines = lines_of(testing_support::capture_stdout([] {
    Nativity n("/m", "1", nullptr, "");
    const std::string line = "CORVALTINE_STATUS:" + std::string(3000, 'x');
    std::thread writer([&] { for (int i = 0; i < 300; ++i) n.send_to_parent(line); });
    std::thread logger([&] { for (int i = 0; i < 300; ++i) CLOG(INFO, "info") << std::string(3000, 'y'); });
    writer.join();
    logger.join();
  }));
  ASSERT_EQ(lines.size(), 600u);
  const std::string record_tail = "\"logger\": \"info\", \"message\": \"" + std::string(3000, 'y') + "\"}";
  int parent = 0, records = 0;
  for (const auto& l : lines) {
    if (l == "CORVALTINE_STATUS:" + std::string(3000, 'x')) {
      ++parent;
    } else if (l.starts_with("{ \"time\": \"") && l.ends_with(record_tail)) {
      ++records;
    }
  }
  EXPECT_EQ(parent, 300);
  EXPECT_EQ(records, 300);
}

TEST(Nativity, InstanceIsTheOneInstalled) {
  Nativity* before = Nativity::instance();
  Nativity n("/mnt/x", "7", nullptr, "/fav.js");
  Nativity::set_instance(&n);
  EXPECT_EQ(Nativity::instance(), &n);
  EXPECT_EQ(Nativity::instance()->mount_path(), "/mnt/x");
  EXPECT_EQ(Nativity::instance()->id(), "7");
  EXPECT_EQ(Nativity::instance()->favorites_file(), "/fav.js");
  Nativity::set_instance(before);
}

// A drive of the drive list run with nobody listening (by its service) keeps a renewed refresh token in
// its entry; token lines go nowhere. With a controlling application, or with no list, they go out.
TEST(Nativity, ARunWithoutControllingApplicationKeepsItsRefreshTokenInItsEntry) {
  testing_support::TempDir dir;
  const std::string list = dir.path() + "/favorites.json";
  struct Case {
    bool standalone;
    std::string favorites;
    std::string line;
    std::string out;       // what reaches the output
    std::string password;  // the entry's password afterwards
  };
  const std::vector<Case> cases = {
      {true, list, "CORVALTINE_UPDATE_REFRESH_TOKEN:renewed", "", "renewed"},
      {true, list, "CORVALTINE_UPDATE_REFRESH_TOKEN:", "", "stored"},
      {true, list, "CORVALTINE_UPDATE_ACCESS_TOKEN:short-lived", "", "stored"},
      {true, list, "CORVALTINE_UPDATE_ACCESS_TOKEN:invalid", "CORVALTINE_UPDATE_ACCESS_TOKEN:invalid\n", "stored"},
      {true, list, "CORVALTINE_ACTIVE", "CORVALTINE_ACTIVE\n", "stored"},
      {false, list, "CORVALTINE_UPDATE_REFRESH_TOKEN:renewed", "CORVALTINE_UPDATE_REFRESH_TOKEN:renewed\n", "stored"},
      {true, "", "CORVALTINE_UPDATE_REFRESH_TOKEN:renewed", "CORVALTINE_UPDATE_REFRESH_TOKEN:renewed\n", "stored"},
  };
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(app::drives_write(list, nlohmann::json::parse(R"([{"id":"other","password":"o"},
                                                                   {"id":"D1","name":"Box","password":"stored"}])"),
                                  error))
        << error;
    StandaloneScope scope(c.standalone);
    std::ostringstream out;
    Nativity n("/m", "D1", nullptr, c.favorites, &out);
    n.send_to_parent(c.line);
    EXPECT_EQ(out.str(), c.out) << c.line;
    nlohmann::json saved;
    ASSERT_TRUE(app::drives_read(list, saved, error)) << error;
    EXPECT_EQ(saved[1]["password"], c.password) << c.line;
    EXPECT_EQ(saved[0]["password"], "o");
  }
}

}  // namespace
