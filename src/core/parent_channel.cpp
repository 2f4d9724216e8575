#include "core/parent_channel.h"

#include <atomic>

bool standalone_mode = true;

namespace {
std::atomic<ParentChannel*> g_channel{nullptr};
}  // namespace

ParentChannel* ParentChannel::instance() { return g_channel.load(std::memory_order_acquire); }

void ParentChannel::set_instance(ParentChannel* channel) { g_channel.store(channel, std::memory_order_release); }

std::string ParentChannel::single_line(const std::string& line) {
  std::string s = line;
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}
