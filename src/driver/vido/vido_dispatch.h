// The class layer's trampolines: what it puts into the core layer's callback table. Internal to the
// class layer (and its tests).
#pragma once

#include "driver/vido/vido_file_system.h"
#include "driver/vidoapi/records.h"

namespace vido {

// Fills every slot of `table` the class layer serves for `events` (size, slots; not the option bits).
void fill_callback_table(vidoapi::DriverCallbackTable& table, const VidoEvents& events);

}  // namespace vido
