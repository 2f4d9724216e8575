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

// The account that holds the marker `name`, as the kernel tells it; -1 when no one holds it or the holder
// cannot be told (a name bound by some other program that does not listen on it).
long single_instance_holder(const std::string& name);

}  // namespace platform
