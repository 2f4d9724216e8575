#include "core/network_state.h"

std::atomic<int32_t> network_online{1};
