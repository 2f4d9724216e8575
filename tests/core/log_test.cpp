#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "core/log.h"
#include "support/test_env.h"

namespace {

TEST(OneLineRecord, EscapesInnerLineBreaksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain\n", "plain\n"},
      {"a\nb\n", "a\\nb\n"},
      {"a\r\nCORVALTINE_X\n", "a\\r\\nCORVALTINE_X\n"},
      {"no end", "no end"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(core::one_line_record(in), out);
}

// Captures what the loggers write on the process's standard output.
std::string capture_stdout(const std::function<void()>& body) {
  testing_support::TempDir dir;
  const std::string path = dir / "out";
  std::cout.flush();
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  body();
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return testing_support::read_file(path);
}

TEST(Logging, RecordsAreOneJsonStyleLineEach) {
  core::configure_logging();
  std::string out = capture_stdout([] {
    CLOG(INFO, "info") << "Starting up Corvaltine";
    CLOG(INFO, "http") << "file a\nCORVALTINE_UPDATE_REFRESH_TOKEN:x";
    CLOG(INFO, "json") << "{}";
  });
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << out;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"info", "Starting up Corvaltine"},
      {"http", "file a\\nCORVALTINE_UPDATE_REFRESH_TOKEN:x"},
      {"json", "{}"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{ \"time\": \"")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("\"logger\": \"" + expected[i].first + "\", \"message\": \"" +
                                   expected[i].second + "\"}"))
        << lines[i];
  }
}

}  // namespace
