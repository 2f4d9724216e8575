#include "app/arguments.h"

#include <cstring>
#include <ostream>

#include "app/nativity.h"
#include "core/log.h"
#include "fs/qorm.h"

namespace app {

ArgumentScan scan_arguments(int argc, char** argv, std::ostream& echo) {
  ArgumentScan scan;
  scan.mount_args.push_back(argc > 0 && argv[0] ? argv[0] : "qorm");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    echo << Nativity::single_line(masked_argument(arg)) << std::endl;
    if (arg.starts_with("/")) {
      scan.args.push_back(arg);
      scan.mount_args.push_back(arg);
      continue;
    }
    if (arg == "-NSDocumentRevisionsDebugMode") continue;
    if (arg == "--bramblesync") {
      scan.sync_mode = true;
      CLOG(INFO, "http") << "bramblesync mode";
    } else if (arg == "tarnsetup=true") {
      scan.install_check = true;
    } else if (arg == "qorm=true") {
      scan.qorm_request = true;
    }
    if (!arg.starts_with("-")) {
      scan.args.push_back(arg);
    } else if (!arg.starts_with("--")) {
      scan.mount_args.push_back(arg);
    }
  }
  return scan;
}

void blank_secret_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    const std::string masked = masked_argument(arg);
    if (masked == arg) continue;
    // The value's bytes are overwritten where the kernel shows them; the argument keeps its name.
    const size_t eq = arg.find('=');
    std::memset(argv[i] + eq + 1, 0, arg.size() - eq - 1);
  }
}

}  // namespace app
