// An output stream that records whole lines, for reading what a component wrote (for example the
// parent channel's "CORVALTINE_..." lines) while its threads still write. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace fakes {

class LineSink {
 public:
  std::ostream& stream() { return out_; }
  std::vector<std::string> lines() const {
    std::lock_guard lock(buf_.mutex);
    return buf_.lines;
  }
  size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // The first line beginning with `prefix`, waiting up to `limit` for it ("" when none came).
  std::string wait_for_prefix(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(buf_.mutex);
    std::string found;
    buf_.cv.wait_for(lock, limit, [&] {
      for (const auto& l : buf_.lines) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct Buf : std::streambuf {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::string partial;
    std::vector<std::string> lines;
    int overflow(int c) override {
      if (c == traits_type::eof()) return 0;
      std::lock_guard lock(mutex);
      put(static_cast<char>(c));
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex);
      for (std::streamsize i = 0; i < n; ++i) put(s[i]);
      return n;
    }
    void put(char c) {
      if (c != '\n') {
        partial.push_back(c);
        return;
      }
      lines.push_back(std::move(partial));
      partial.clear();
      cv.notify_all();
    }
  };
  Buf buf_;
  std::ostream out_{&buf_};
};

}  // namespace fakes
