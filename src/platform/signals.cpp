#include "platform/signals.h"

#include <csignal>

namespace platform {

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
