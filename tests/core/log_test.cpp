#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "core/log.h"
#include "support/capture_stdout.h"

using testing_support::capture_stdout;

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
