#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

TEST(Logging, EveryRecordIsOneValidJsonObjectWhateverItsMessageHolds) {
  core::configure_logging();
  const std::vector<std::string> messages = {
      "C:\\Users\\me\\AppData;C:\\Program Files\\Corvaltine",
      "a \"quoted\" name",
      "tab\there, bell\a, and a line\nbreak",
      std::string("not UTF-8: \xff\xfe end"),
      "",
  };
  std::string out = capture_stdout([&] {
    for (const auto& m : messages) CLOG(INFO, "http") << m;
    CLOG(DEBUG, "info") << "debug \"text\"";
  });
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), messages.size() + 1) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    nlohmann::json record = nlohmann::json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(record.is_object()) << lines[i];
    EXPECT_TRUE(record["time"].is_string()) << lines[i];
    if (i < messages.size()) {
      EXPECT_EQ(record["logger"], "http");
      if (i != 3) {
        EXPECT_EQ(record["message"], messages[i]) << lines[i];
      }
    } else {
      EXPECT_EQ(record["message"], "debug \"text\"") << lines[i];
    }
  }
}

}  // namespace
