// Per-drive services of the configuration mode: a drive of the drive list mounted in the background by a
// service of its own, "Corvaltine (<name>)", that outlives the configuration server and its page.
//
// The service runs `<this program> --service "Corvaltine (<name>)" --mount "<name>"`: that process
// supervises the drive. It mounts the drive from its drive-list entry in a child process, reports the
// service ready once the mount point is up, restarts the drive after a crash or a failed start with a
// growing pause (1 s doubling to 60 s, back to 1 s after a minute of running), and on SIGTERM ends the
// drive (SIGTERM to the child, which unmounts) and then itself. A drive that ends with 0 (unmounted from
// outside) or that is gone from the list ends the service. An ending service removes its pid file and keeps
// its log. Why the drive last failed to run (its own "CORVALTINE_CONNECT_FAILURE:" text, else its last line
// of output, or a mount point it may not use) is kept in "<hex>.failure" beside the log until it runs. It
// starts the drive only on an empty folder of the served user. The drive, having no controlling
// application, keeps a renewed refresh token in its entry.
//
// Thread-safe: every call works on the service manager's files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>

#include "app/drive_api.h"
#include "platform/service_manager.h"

namespace app {

// "Corvaltine (" + name + ")".
std::string drive_service_name(const std::string& drive_name);

// The user whose drives these are: the one who started this program, or, when root started it through
// sudo, the one who ran sudo ($SUDO_UID).
uid_t served_uid();

// Why `dir` cannot take a drive of the user `owner`: "" when it is an empty folder of theirs (not a
// link). A drive mounted over a folder hides what it holds, so it must hold nothing and be the user's.
std::string mount_folder_problem(const std::string& dir, uid_t owner);

// The drive services behind the drive routes, over one service manager.
class DriveServiceSet : public DriveServices {
 public:
  // `program` runs the services: this program's own file when empty. Drives mount only on folders of
  // the user `owner`.
  explicit DriveServiceSet(platform::ServiceManager manager = platform::ServiceManager(), std::string program = "",
                           uid_t owner = served_uid());

  // "running", "starting", "stopped", or "" when the drive has no service.
  std::string status(const std::string& drive_name) override;
  // Why the drive's service could not run it the last time it tried; "" once it ran, or without service.
  std::string failure(const std::string& drive_name) override;
  // Creates and starts the service of the drive-list entry; false with `error` (and `http_status`) when
  // the entry cannot run as a service, its mount point is no empty folder of the owner, the service
  // exists already, or it cannot start (it then stays created, stopped).
  bool mount(const nlohmann::json& entry, std::string& error, int& http_status) override;
  // Stops and deletes the drive's service; true when there was none.
  bool unmount(const std::string& drive_name, std::string& error) override;

  platform::ServiceManager& manager() { return manager_; }

 private:
  platform::ServiceManager manager_;
  std::string program_;
  uid_t owner_;
};

// The named option "unmount-all": stops and deletes the service of every drive in the drive list.
// Answers 0 (failures are logged).
int unmount_all();

// The service process: `argv` is this program, "--service", the service name, "--mount", the drive
// name. Answers the exit code: 0 after a stop, 2 for malformed arguments.
int service_main(int argc, char** argv);

}  // namespace app
