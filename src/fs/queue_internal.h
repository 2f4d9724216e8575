// What the operation queue's files (queue_operations.cpp, queue_moves.cpp) share.
#pragma once

#include <string>

#include "core/connection.h"
#include "core/parent_channel.h"

namespace queue_internal {

inline constexpr int kRetryDelay = 20;  // seconds a failed row waits before it is taken again

inline void background_message(const std::string& text) {
  if (ParentChannel* n = ParentChannel::instance()) n->send_to_parent("CORVALTINE_BACKGROUND_MESSAGE:" + text);
}

// A failure the server answered, which a later try may well meet again: told once it persists. No reply
// at all, "try later" and a cancel are not.
inline bool told_when_persisting(const ConnectionResult& r) {
  return !r.ok() && r.code != RESULT_TRANSPORT && r.code != RESULT_RATE_LIMITED && r.code != RESULT_CANCELLED;
}

}  // namespace queue_internal
