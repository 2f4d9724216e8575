#include "app/arguments.h"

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

}  // namespace app
