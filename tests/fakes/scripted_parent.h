// The controlling application at the other end of the parent line channel, for tests.
//
// Builds a `Nativity` on in-memory streams and installs it as the process's instance (the previous one
// comes back on destruction). Every line the process writes is recorded. Replies, from the rule (queued
// while the line it answers is written, so a prompt never waits) or queued ahead with `reply`, are read
// in the order they were queued, as from a pipe. A read with no reply waiting sees the end of input,
// for good (as when the real parent has gone).
//
// Thread-safe.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/nativity.h"

namespace fakes {

class ScriptedParent {
 public:
  // Answers one written line, or nullopt for a line that gets no answer.
  using Rule = std::function<std::optional<std::string>(const std::string& line)>;

  explicit ScriptedParent(Rule rule = {});
  ~ScriptedParent();
  ScriptedParent(const ScriptedParent&) = delete;
  ScriptedParent& operator=(const ScriptedParent&) = delete;

  // Queues one reply line (without its newline).
  void reply(const std::string& line);
  std::vector<std::string> lines() const;
  Nativity& nativity() { return *nativity_; }

 private:
  class OutBuf : public std::streambuf {
   public:
    explicit OutBuf(ScriptedParent* p) : parent_(p) {}

   protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    ScriptedParent* parent_;
  };
  class InBuf : public std::streambuf {
   public:
    explicit InBuf(ScriptedParent* p) : parent_(p) {}

   protected:
    int underflow() override;

   private:
    ScriptedParent* parent_;
    std::string current_;
  };

  void put(char c);
  bool take(std::string& into);

  Rule rule_;
  mutable std::mutex mutex_;
  std::string partial_;            // the line being written
  std::vector<std::string> lines_;
  std::string pending_;            // replies not read yet
  OutBuf out_buf_{this};
  InBuf in_buf_{this};
  std::ostream out_{&out_buf_};
  std::istream in_{&in_buf_};
  std::unique_ptr<Nativity> nativity_;
  Nativity* previous_;
};

}  // namespace fakes
