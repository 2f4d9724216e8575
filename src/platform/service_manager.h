// Background services: named programs that run detached from whoever started them and outlive it.
//
// The supervising back end keeps everything in one folder (normally "services" in the system profile's
// folder), per service a name hashed into hex:
//   <hex>.json   the record: name, program and arguments; its existence is the service's existence
//   <hex>.pid    the running service's process id, locked (flock) by that process for as long as it runs,
//                so a stale id left by a crash is never mistaken for a live service or signalled
//   <hex>.ready  written by the service once it does its work (its path is in $CORVALTINE_SERVICE_READY)
//   <hex>.log    the service's standard output and error
// A started service runs in a session of its own with standard input on /dev/null; it is not a child of
// the starter. Stopping sends SIGTERM and does not wait. Starting at boot is not emulated.
//
// Thread-safe: every call works on the files alone; creating a record is atomic (O_EXCL).
#pragma once

#include <string>
#include <vector>

namespace platform {

enum class ServiceState { absent, stopped, starting, running };

class ServiceManager {
 public:
  // Services in `folder` (created with mode 0700 on first use).
  explicit ServiceManager(std::string folder);
  // Services in the system profile's folder, "services".
  ServiceManager();

  // Names a service may not have: empty, longer than 256 bytes, or holding "/", "\" or a control
  // character (the name reaches logs and process lists).
  static bool valid_name(const std::string& name);

  // Records a service that runs `argv` (argv[0] is the program's path). False, with `error`, when the
  // name is not valid, a service of that name exists, or the record cannot be written.
  bool create(const std::string& name, const std::vector<std::string>& argv, std::string& error);
  // Starts a created service. False, with `error`, when it does not exist, still runs, or cannot start.
  bool start(const std::string& name, std::string& error);
  ServiceState status(const std::string& name) const;
  // The process id of the running service, or -1.
  int pid(const std::string& name) const;
  // Sends a running service SIGTERM (not waiting for it to end) and deletes its record. False, with
  // `error`, when there is no such service or the record cannot be removed.
  bool stop_and_delete(const std::string& name, std::string& error);

  // What the running service stored with its ready file ("" when it is not ready).
  std::string ready_detail(const std::string& name) const;
  std::string log_path(const std::string& name) const;

 private:
  std::string file(const std::string& name, const char* suffix) const;
  std::string folder_;
};

// "running", "starting", "stopped", or "" for no service.
const char* service_state_word(ServiceState state);

// For the service process: tells its starter's status queries that it does its work now; `detail` is
// stored in the ready file. Nothing happens outside a service. Clears with `false`.
void service_ready(bool ready, const std::string& detail = "");

}  // namespace platform
