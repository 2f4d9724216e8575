// Building the drive: `Qorm::init` and the table of backends by drive type.
#include <curl/curl.h>

#include <iostream>
#include <sys/stat.h>
#include <mutex>

#include "core/parent_channel.h"
#include "core/connection.h"
#include "core/file_helpers.h"
#include "core/log.h"
#include "core/thread_pool.h"
#include "fs/files_db.h"
#include "fs/qorm.h"
#include "fs/repo.h"
#include "connections/b2_connection.h"
#include "connections/bramblecove_connection.h"
#include "connections/ftp_connection.h"
#include "connections/gcloud_connection.h"
#include "connections/onedrive_connection.h"
#include "connections/s3_connection.h"
#include "connections/box_connection.h"
#include "connections/ssh_connection.h"
#include "connections/swift_connection.h"
#include "connections/webdav_connection.h"
#include "connections/dropbox_connection.h"
#include "connections/gdrive_connection.h"
#include "connections/clouddrive_connection.h"
#include "fs/operation_queue.h"
#include "fs/working_copy.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/kernel/fuse_frontend.h"

namespace {

using BackendFactory = std::unique_ptr<Connection> (*)(FilesDB* database);

// The drive types, in the order they are tested. A type whose backend is not built in yet has no
// factory and is refused like an unknown one.
std::unique_ptr<Connection> make_sftp(FilesDB*) { return std::make_unique<SSHConnection>(); }
std::unique_ptr<Connection> make_webdav(FilesDB*) { return std::make_unique<WebDAVConnection>(); }
std::unique_ptr<Connection> make_s3(FilesDB*) { return std::make_unique<S3Connection>(); }
std::unique_ptr<Connection> make_ftp(FilesDB*) { return std::make_unique<FTPConnection>(); }
std::unique_ptr<Connection> make_dropbox(FilesDB* db) { return std::make_unique<DropboxConnection>(db); }
std::unique_ptr<Connection> make_gdrive(FilesDB* db) { return std::make_unique<GDriveConnection>(db); }
std::unique_ptr<Connection> make_box(FilesDB*) { return std::make_unique<BoxConnection>(); }
std::unique_ptr<Connection> make_b2(FilesDB*) { return std::make_unique<B2Connection>(); }
std::unique_ptr<Connection> make_gcloud(FilesDB*) { return std::make_unique<GCloudConnection>(); }
std::unique_ptr<Connection> make_swift(FilesDB*) { return std::make_unique<SwiftConnection>(); }
std::unique_ptr<Connection> make_onedrive(FilesDB*) { return std::make_unique<OneDriveConnection>(); }
std::unique_ptr<Connection> make_clouddrive(FilesDB*) { return std::make_unique<CloudDriveConnection>(); }
std::unique_ptr<Connection> make_bramblecove(FilesDB*) { return std::make_unique<BramblecoveConnection>(); }

struct Backend {
  const char* type;
  BackendFactory make;
};
constexpr Backend kBackends[] = {
    {"gdrive", make_gdrive},
    {"clouddrive", make_clouddrive},
    {"bramblecove", make_bramblecove},
    {"dropbox", make_dropbox},
    {"onedrive", make_onedrive},
    {"box", make_box},
    {"onedrivebusiness", make_onedrive},
    {"s3", make_s3},
    {"b2", make_b2},
    {"webdav", make_webdav},
    {"swift", make_swift},
    {"hubic", make_swift},
    {"cloudfiles", make_swift},
    {"gcloud", make_gcloud},
    {"sftp", make_sftp},
    {"ftp", make_ftp},
    {"sharepoint", make_onedrive},
};

std::string option(const std::map<std::string, std::string>& options, const std::string& key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// "type" and "id" become a folder name: anything but letters, digits, "-", "_" and "." is replaced,
// so that an option can never point the drive's database and cache outside "Corvaltine".
std::string folder_safe(std::string s) {
  for (char& c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) c = '_';
  }
  if (s == "." || s == "..") s = "_";
  return s;
}

}  // namespace

Qorm::Qorm() = default;

Qorm::~Qorm() {
  // Stop what runs on its own first: the listings (they use the pool, the database and the
  // connection), then the pool, then the objects in the reverse order of their making.
  repo.reset();
  operation_queue.reset();
  if (thread_pool) thread_pool->shutdown();
  working_copy.reset();
  if (nativity && ParentChannel::instance() == nativity.get()) ParentChannel::set_instance(nullptr);
  nativity.reset();
  database.reset();
  connection.reset();
  thread_pool.reset();
  if (installed_qorm() == this) install_fuse_operations(nullptr);
  platform::unlock_folder(drive_lock);
}

int Qorm::init() {
  thread_pool = std::make_unique<ThreadPool>(4);

  const std::string root = platform::local_app_data() + "/Corvaltine";
  mkdir(root);
  drive_folder = root + "/" + folder_safe(option(options, "type")) + "-" + folder_safe(option(options, "id"));
  mkdir(drive_folder);
  // The drive's folder holds its remote names and cached contents: its user's alone, also when an
  // older start made it open to others.
  ::chmod(drive_folder.c_str(), 0700);
  // One process per drive: a second one would share the database and the cache and lose writes.
  std::string holder;
  drive_lock = platform::lock_folder(drive_folder, &holder);
  if (drive_lock == -1) {
    std::ostream& out = parent_out != nullptr ? *parent_out : std::cout;
    out << ParentChannel::single_line("CORVALTINE_CONNECT_FAILURE:Drive " + option(options, "id") +
                                 " is already running" + (holder.empty() ? "" : " (process " + holder + ")"))
        << '\n'
        << std::flush;
    return -1;
  }
  last_browse = platform::unix_now();

  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });

  const std::string mount_path = option(options, "mountPath");
  const std::string cache_root = sync_drive ? mount_path : drive_folder + "/";
  database = std::make_unique<FilesDB>(drive_folder, cache_root, mount_path, nullptr, options);
  database->cache_files().start_cache_watch();
  ThreadPool* pool = thread_pool.get();
  repo = std::make_unique<Repo>(drive_folder, mount_path, database.get(),
                                [pool](std::function<void()> task) { pool->enqueue(std::move(task)); });

  const std::string type = option(options, "type");
  if (connection_factory) {
    connection = connection_factory(type, database.get());
  } else {
    for (const Backend& b : kBackends) {
      if (type == b.type) {
        if (b.make != nullptr) connection = b.make(database.get());
        break;
      }
    }
  }
  if (!connection) {
    CLOG(INFO, "http") << "No connection type specified";
    return -1;
  }
  if (check_mount_point && !sync_drive) {
    // A bad setting, told before the backend asks for anything: a refused mount after the password
    // was typed would only say that a path was not found.
    if (const std::string problem = kernel::mount_point_problem(mount_path); !problem.empty()) {
      CLOG(INFO, "info") << problem;
      std::ostream& out = parent_out != nullptr ? *parent_out : std::cout;
      out << ParentChannel::single_line("CORVALTINE_CONNECT_FAILURE:" + problem) << '\n' << std::flush;
      return -1;
    }
  }
  database->connection = connection.get();

  CLOG(INFO, "info") << "creating nativity with FF: " << option(options, "favoritesFile");
  if (make_parent_channel != nullptr) {
    nativity = make_parent_channel(mount_path, option(options, "id"), database.get(), option(options, "favoritesFile"),
                                   parent_out, parent_in);
  }
  ParentChannel::set_instance(nativity.get());
  working_copy = std::make_unique<WorkingCopy>(drive_folder, database.get(), options);

  connection->options = options;
  connection->finish_setup();
  if (auto it = options.find("remotePath"); it != options.end() && !it->second.empty()) {
    connection->set_remote_path(it->second);
  }
  const bool deferred = options.count("deferAuthorization") != 0;
  if (!deferred) connection->ensure_authorization();
  CLOG(INFO, "info") << "Max cache filesize [bytes]: " << connection->max_cache_filesize();
  CLOG(INFO, "info") << "Max cache size [bytes]: " << connection->max_cache_size();

  working_copy->set_connection(connection.get());
  operation_queue = std::make_unique<OperationQueue>(*database, *connection);
  operation_queue->attach(*working_copy);
  working_copy->pool = thread_pool.get();
  working_copy->start_worker = [queue = operation_queue.get()] { queue->start_worker(); };
  repo->set_working_copy(working_copy.get());
  repo->set_connection(connection.get());
  drive_connected_sent = 0;

  working_copy->start();
  if (!deferred && !sync_drive) repo->pull("/");
  return 0;
}
