// Facts about this machine and claims on it that outlive no process: the host name and the
// one-instance-per-machine marker.
//
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// The machine's host name ("" when it cannot be read).
std::string host_name();

enum class InstanceClaim {
  claimed,         // this process now holds the marker, until it ends
  held_elsewhere,  // another process holds it
  failed,          // the marker could not be made at all
};

// Claims the machine-wide marker `name` (an abstract unix socket, so nothing is left behind when the
// holder ends, however it ends). `error` tells why on `failed`.
InstanceClaim claim_single_instance(const std::string& name, std::string& error);

}  // namespace platform
