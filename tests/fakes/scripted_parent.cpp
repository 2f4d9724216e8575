#include "fakes/scripted_parent.h"

namespace fakes {

ScriptedParent::ScriptedParent(Rule rule)
    : rule_(std::move(rule)),
      nativity_(std::make_unique<Nativity>("/mnt/test", "1", nullptr, "", &out_, &in_)),
      previous_(Nativity::instance()) {
  Nativity::set_instance(nativity_.get());
}

ScriptedParent::~ScriptedParent() { Nativity::set_instance(previous_); }

void ScriptedParent::reply(const std::string& line) {
  std::lock_guard lock(mutex_);
  pending_ += line + "\n";
}

std::vector<std::string> ScriptedParent::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ScriptedParent::put(char c) {
  std::lock_guard lock(mutex_);
  if (c != '\n') {
    partial_.push_back(c);
    return;
  }
  lines_.push_back(partial_);
  if (rule_) {
    if (auto answer = rule_(partial_)) pending_ += *answer + "\n";
  }
  partial_.clear();
}

bool ScriptedParent::take(std::string& into) {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return false;
  into.swap(pending_);
  pending_.clear();
  return true;
}

int ScriptedParent::OutBuf::overflow(int c) {
  if (c != traits_type::eof()) parent_->put(static_cast<char>(c));
  return traits_type::not_eof(c);
}

std::streamsize ScriptedParent::OutBuf::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) parent_->put(s[i]);
  return n;
}

int ScriptedParent::InBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (!parent_->take(current_)) return traits_type::eof();
  setg(current_.data(), current_.data(), current_.data() + current_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace fakes
