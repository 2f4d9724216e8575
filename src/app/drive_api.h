// The drive list of the configuration mode and the operations behind its routes.
//
// The list is one JSON file, "favorites.json" in the system profile's folder: normally an array of drive
// entries (objects); "null" is a list with no entries. Every change is one read-change-write cycle under
// one process-wide mutex and a flock of the list's folder (drives run by their services write to the
// list too), and the file is replaced atomically (a temporary file in the same folder,
// flushed, renamed over the old one) with mode 0600, since entries hold passwords. A list that cannot
// be read or saved is answered as an error and the file is left as it was: nothing in it is lost.
//
// Thread-safe.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace app {

extern const char* const favorites_file_name;  // "favorites.json"

// The list's path: the system profile's folder, then `favorites_file_name`.
std::string drive_list_path();

// The file's value: [] when the file does not exist. False, with `error`, when the file cannot be read
// or holds anything but a JSON array or null.
bool drives_read(const std::string& path, nlohmann::json& list, std::string& error);
// Replaces the file by `list` (members sorted by name, indent 1, UTF-8 written as it is). False, with
// `error`, when the file could not be replaced; it is then unchanged.
bool drives_write(const std::string& path, const nlohmann::json& list, std::string& error);
// Sets the `password` of the first entry with this id to `password`, in one read-change-write cycle
// that leaves everything else in the file as it is. False, with `error`, when no entry has the id or the
// list cannot be read or saved.
bool drive_store_password(const std::string& path, const std::string& id, const std::string& password,
                          std::string& error);

// One answer of a drive route: the status and a JSON body ("" is an empty body). Errors answer
// {"error": "<message>"}, with "field": the setting it is about when it is about one.
struct DriveReply {
  int status = 200;
  std::string body;
};

// The drives' background services, as the drive routes use them (by drive name).
class DriveServices {
 public:
  virtual ~DriveServices() = default;
  // "running", "starting", "stopped" or "" (no service).
  virtual std::string status(const std::string& drive_name) = 0;
  // Why the service could not run the drive the last time it tried; "" when it did or has not tried.
  virtual std::string failure(const std::string&) { return ""; }
  // Creates and starts the service of a drive-list entry; false with `error` and the answer's status.
  virtual bool mount(const nlohmann::json& entry, std::string& error, int& http_status) = 0;
  // Stops and deletes the drive's service; true also when it had none.
  virtual bool unmount(const std::string& drive_name, std::string& error) = 0;
};

// The drive routes over one list file. Bodies are what the client sent; ids are the decoded rest of
// the path after "/api/drives/".
class DriveApi {
 public:
  // A drive's service state by the drive's name: "running", "starting", "stopped" or "".
  using ServiceStatus = std::function<std::string(const std::string& name)>;
  explicit DriveApi(std::string path, ServiceStatus service_status = nullptr);
  // With services: the routes show their states, PUT mounts and unmounts, and a drive that is removed
  // or renamed has its service stopped first. `services` outlives this object.
  DriveApi(std::string path, DriveServices* services);

  // The whole list, each entry with its "serviceStatus" (and "serviceFailure" while its service fails).
  DriveReply list() const;
  // The first entry with this id, with its "serviceStatus"; 404 when none has it.
  DriveReply get(const std::string& id) const;
  // Adds a drive under a new id and a name no other entry has; answers the whole list as saved. The
  // settings the page knows are checked (a drive must be able to start with them); other members are
  // stored as sent.
  DriveReply add(const std::string& body);
  // Replaces the first entry with this id by the body, which keeps that id; answers the new entry.
  DriveReply replace(const std::string& id, const std::string& body);
  // Drops every entry with this id, stopping their services first; an empty body, or 404 when none
  // has it (the list is then left as it is).
  DriveReply remove(const std::string& id);
  // Body {"action": "mount"} or {"action": "unmount"}: starts or stops the service of every entry with
  // this id, in list order; an empty body. The list is not written.
  DriveReply service_action(const std::string& id, const std::string& body);

 private:
  std::string status_of(const std::string& name) const;
  // Sets the entry's "serviceStatus", and its "serviceFailure" when its service fails.
  void add_service_state(nlohmann::json& entry) const;
  std::string path_;
  ServiceStatus service_status_;
  DriveServices* services_ = nullptr;
};

}  // namespace app
