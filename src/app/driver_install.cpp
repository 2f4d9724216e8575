#include "app/driver_install.h"

#include <utility>

#include "core/log.h"
#include "driver/vido/vido_error.h"
#include "driver/vido/vido_file_system.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/utf.h"

namespace app {

namespace {

constexpr const char* kProduct = "Corvaltine5";
constexpr uint32_t kDriverModule = 2;
constexpr uint32_t kOldestMajor = 6;
constexpr uint32_t kOldestMinor = 1;

}  // namespace

bool driver_recent_enough(uint32_t version) {
  // Compared as a pair: 7.0 is newer than 6.1 although its minor number is smaller.
  return std::pair(version >> 16, version & 0xFFFF) >= std::pair(kOldestMajor, kOldestMinor);
}

int ensure_driver_installed(std::map<std::string, std::string> options) {
  const bool qorm = options.count("qorm") > 0;
  if (qorm && options.count("tarnupdate")) return 0;
  if (!qorm || !options.count("tarnsetup")) return 0;

  uint32_t installed = 0, version_high = 0, version_low = 0;
  try {
    vido::VidoFileSystem library;
    vido::VidoFileSystem::QueryDriverStatus(kProduct, kDriverModule, &installed, &version_high, &version_low,
                                            nullptr);
  } catch (const vido::EVidoError& e) {
    // Without a status the installer is not started: it would ask for elevation on a guess.
    CLOG(ERROR, "info") << "The driver's installation status cannot be read: "
                        << platform::utf16_to_utf8_lossy(e.Message()) << " (error " << e.ErrorCode() << ")";
    return 0;
  }
  if (installed && driver_recent_enough(version_high)) return 0;

  const std::string program = platform::own_executable();
  if (program.empty()) return -1;
  const std::string installer = program.substr(0, program.rfind('/') + 1) + "tarnsetup.exe";
  if (installed) {
    CLOG(INFO, "info") << "The driver is at version " << (version_high >> 16) << "." << (version_high & 0xFFFF)
                       << ", older than " << kOldestMajor << "." << kOldestMinor << ": running " << installer;
  } else {
    CLOG(INFO, "info") << "The driver is not installed: running " << installer;
  }
  if (!platform::run_and_wait(installer)) CLOG(INFO, "info") << "The installer could not be started";

  if (!platform::parent_alive()) {
    const std::string app = platform::local_app_data() + "/CorvaltineApp/Corvaltine.exe";
    if (platform::is_regular_file(app)) platform::start_detached(app);
  }
  return 0;
}

}  // namespace app
