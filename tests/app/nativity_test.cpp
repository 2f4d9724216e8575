#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "app/nativity.h"

namespace {

struct StandaloneScope {
  explicit StandaloneScope(bool on) : old(standalone_mode) { standalone_mode = on; }
  ~StandaloneScope() { standalone_mode = old; }
  bool old;
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Nativity, StandaloneModePromptsAnswerEmptyButLinesGoOut) {
  StandaloneScope scope(true);
  std::ostringstream out;
  std::istringstream in("secret\n");
  Nativity n("/m", "1", nullptr, "", &out, &in);
  EXPECT_EQ(n.prompt("Password"), "");
  EXPECT_EQ(n.prompt_password("Passphrase for key"), "");
  n.send_to_parent("CORVALTINE_ACTIVE");
  EXPECT_EQ(out.str(), "CORVALTINE_ACTIVE\n");
}

TEST(Nativity, PromptWritesTheLineAndReadsOneReply) {
  StandaloneScope scope(false);
  std::ostringstream out;
  std::istringstream in("hunter2\r\nsecond\n");
  Nativity n("/m", "1", nullptr, "", &out, &in);
  EXPECT_EQ(n.prompt_password("Passphrase for key"), "hunter2");
  EXPECT_EQ(n.prompt("Login"), "second");
  EXPECT_EQ(n.prompt("at end"), "");
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{"CORVALTINE_PROMPT_PASSWORD:Passphrase for key", "CORVALTINE_PROMPT:Login",
                                      "CORVALTINE_PROMPT:at end"}));
}

TEST(Nativity, NewlineInPayloadStaysOneLine) {
  std::ostringstream out;
  Nativity n("/m", "1", nullptr, "", &out, nullptr);
  n.send_to_parent("CORVALTINE_STATUS:Uploading a\nb (1 items remaining)");
  EXPECT_EQ(lines_of(out.str()).size(), 1u);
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
  for (const auto& l : lines) EXPECT_TRUE(l == a || l == b);
}

}  // namespace
