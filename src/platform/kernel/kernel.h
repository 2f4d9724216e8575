// Loading of the stand-in kernel driver: the Win32 subset calls `boot` before its first device, registry
// or service call, as a machine loads its drivers before programs run.
#pragma once

namespace kernel {
void boot();
}
