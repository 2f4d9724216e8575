#include "app/qorm_main.h"

#include <cstdlib>
#include <cxxopts.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/arguments.h"
#include "app/config_server.h"
#include "app/drive_service.h"
#include "app/driver_install.h"
#include "app/favorites.h"
#include "app/nativity.h"
#include "app/network_drive.h"
#include "app/watchdog.h"
#include "driver/adapter/mount.h"
#include "fs/fs_operations.h"
#include "core/helpers.h"
#include "core/log.h"
#include "fs/operation_queue.h"
#include "fs/qorm.h"
#include "platform/crash_reporter.h"
#include "platform/folders.h"
#include "platform/kernel/fuse_frontend.h"
#include "platform/signals.h"
#include "platform/win32_objects.h"

bool sync_mode = false;

namespace app {
namespace {

constexpr const char* kVersion = "2023.4.1";

// Both live until the process ends.
Qorm* g_qorm = nullptr;
platform::MiniDmpSender* g_crash_reporter = nullptr;

std::string claim_line(const std::string& mount_path) {
  return "CORVALTINE_CLAIM_MOUNTPOINT:" + std::to_string(::getpid()) + ":" + mount_path;
}

// The folder a sync-mode drive keeps its files in (nothing is mounted there).
std::string sync_mode_folder() { return platform::local_app_data() + "/Corvaltine/Sync"; }

// The named options of the sync mode. Returns the exit code when the run ends here, or nothing when
// it goes on to mount; `last_arg` becomes the last argument the parser left over.
std::optional<int> run_named_options(int argc, char** argv, Qorm& qorm, OptionMap& local,
                                     std::vector<std::string>& mount_args, std::string& last_arg) {
  cxxopts::Options parser("Corvaltine", std::string("Corvaltine ") + kVersion);
  parser.add_options()
      ("help", "Print help")
      ("config", "Launch web-based user-interface")
      ("list", "List all configured connections")
      ("foreground", "Keep qorm in the foreground")
      ("sync", "Enable sync write operations")
      ("mount", "Mount a drive", cxxopts::value<std::string>(), "drive_name")
      ("unmount", "Unmount a drive", cxxopts::value<std::string>(), "drive_name")
      ("unmount-all", "Unmount all drives")
      ("bramblesync", "bramblesync mode");

  std::optional<cxxopts::ParseResult> parsed;
  try {
    parsed.emplace(parser.parse(argc, argv));
  } catch (const cxxopts::exceptions::no_such_option&) {
    return -1;
  } catch (const cxxopts::exceptions::exception& e) {
    std::cerr << e.what() << std::endl;
    return -1;
  }
  const cxxopts::ParseResult& result = *parsed;
  if (!result.unmatched().empty()) last_arg = result.unmatched().back();
  else last_arg = argc > 0 ? argv[0] : "";

  if (result.count("config")) return config_server();
  const std::string favorites_file = favorites_path();
  const std::vector<nlohmann::json> favorites = read_favorites(favorites_file);
  if (result.count("list")) {
    print_favorites(favorites, std::cout);
    return 0;
  }
  if (result.count("help")) {
    std::cout << parser.help({""}) << std::flush;
    return 0;
  }
  sync_mode = result.count("bramblesync") > 0;
  const std::string name = result.count("mount") ? result["mount"].as<std::string>() : std::string();
  if (result.count("unmount-all")) return unmount_all();
  const nlohmann::json* entry = find_favorite(favorites, name);
  if (entry == nullptr) {
    if (!name.empty()) CLOG(INFO, "info") << "No favourite drive is named " << name;
    ensure_driver_installed(local);
    return 0;
  }
  if (!apply_favorite(*entry, favorites_file, result.count("sync") > 0, local, qorm.options, mount_args)) {
    CLOG(INFO, "info") << "The favourite drive " << name << " has no id";
    return -1;
  }
  return std::nullopt;
}

// A sync-mode drive is built but never mounted: its queue works on until the process is told to stop,
// so that the changes it holds reach the remote side. Work still queued then stays in the database
// for the next run, as after an unmount.
int serve_until_stopped(Qorm& qorm) {
  const int sig = platform::wait_for_stop_signal();
  CLOG(INFO, "info") << "signal " << sig << ": stopping";
  if (qorm.operation_queue) qorm.operation_queue->stop();
  return 0;
}

}  // namespace

int qorm_main(int argc, char** argv) {
  platform::ignore_broken_pipes();
  core::configure_logging();
  if (argc > 1 && std::string(argv[1]) == "--service") return service_main(argc, argv);
  // The run works on a copy of its arguments: the secrets among them are blanked in the process's own.
  std::vector<std::string> arg_copies(argv, argv + argc);
  std::vector<char*> arg_pointers;
  for (std::string& arg : arg_copies) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);
  blank_secret_arguments(argc, argv);
  argv = arg_pointers.data();

  g_qorm = new Qorm();
  Qorm& qorm = *g_qorm;
  qorm.make_parent_channel = Nativity::make;
  ArgumentScan scan = scan_arguments(argc, argv, std::cout);
  std::vector<std::string>& mount_args = scan.mount_args;
  sync_mode = scan.sync_mode;

  g_crash_reporter = new platform::MiniDmpSender("corvaltine", "qorm", kVersion, nullptr, 0x2010);
  g_crash_reporter->setFlags(g_crash_reporter->getFlags() | 1);

  qorm.args = scan.args;
  qorm.parse_options();
  OptionMap local = qorm.options;

  if (scan.install_check) {
    local["tarnsetup"] = "true";
    ensure_driver_installed(local);
    return 0;
  }
  if (scan.qorm_request) local["qorm"] = "true";

  std::string last_arg = argc > 1 ? argv[argc - 1] : mount_args.front();
  if (sync_mode) {
    if (auto code = run_named_options(argc, argv, qorm, local, mount_args, last_arg)) return *code;
  }

  CLOG(INFO, "info") << "Starting up Corvaltine";
  CLOG(INFO, "http") << " version " << kVersion;

  if (local.count("qorm")) standalone_mode = false;

  std::string mount_path;
  if (sync_mode) {
    mount_path = sync_mode_folder();
    local["mountPath"] = mount_path;
  } else {
    mount_path = value_or_empty(local, "mountPath");
  }
  // No other thread and no Nativity exist yet: the first claim goes straight out.
  std::cout << Nativity::single_line(claim_line(value_or_empty(local, "mountPath"))) << '\n' << std::flush;
  qorm.options["mountPath"] = mount_path;

  if (value_or_empty(local, "type") == "smb") {
    auto* nativity = new Nativity(value_or_empty(local, "mountPath"), value_or_empty(local, "id"), nullptr, "");
    Nativity::set_instance(nativity);
    nativity->send_to_parent(claim_line(value_or_empty(local, "mountPath")));
    return connect_network_drive(local);
  }

  // The file-creation mask stays as the user set it: clearing it would leave cache files and the
  // metadata database writable by everyone.
  if (sync_mode) {
    qorm.options["bramblesync"] = "true";
    qorm.sync_drive = 1;
    // Nothing is mounted, so no dismount ends the run: a stop signal does, taken by this thread.
    platform::block_stop_signals();
  }
  qorm.check_mount_point = true;
  if (qorm.init() != 0) return 0;  // the drive could not be built; init said why
  if (sync_mode) return serve_until_stopped(qorm);

  if (Nativity* nativity = Nativity::instance()) {
    nativity->send_to_parent(claim_line(value_or_empty(qorm.options, "mountPath")));
  }
  std::cout.flush();
  mount_args.push_back(last_arg);
  mount_args.push_back(mount_path);
  install_fuse_operations(&qorm);
  // The stand-in driver brings a volume's mount points up as real FUSE mounts, reachable by the mounting
  // user only. Opening one to every user is no launch argument: only the tests of the adapter's own
  // requestor check ask for it, through the environment.
  kernel::FuseOptions fuse_options;
  const char* allow_other = std::getenv("CORVALTINE_TEST_ALLOW_OTHER");
  fuse_options.allow_other = allow_other != nullptr && std::string(allow_other) == "1";
  kernel::enable_fuse_mounts(true, fuse_options);
  std::thread(parent_watchdog, &qorm).detach();
  std::vector<char*> mount_argv;
  for (std::string& arg : mount_args) mount_argv.push_back(arg.data());
  if (vido_mount(static_cast<int>(mount_argv.size()), mount_argv.data(), &fs_operations, fs_operations_size,
                 nullptr) == 0) {
    return 0;
  }
  // The volume did not come up although the mount point was found usable (no FUSE, a mount the system
  // refused): a start that failed, told as every other one, in the mount routine's own words.
  std::string why = "The drive cannot be mounted on " + mount_path;
  if (const std::vector<std::string> boxes = win32::message_boxes(); !boxes.empty()) why += ": " + boxes.back();
  if (Nativity* nativity = Nativity::instance()) nativity->send_to_parent("CORVALTINE_CONNECT_FAILURE:" + why);
  return 0;
}

}  // namespace app
