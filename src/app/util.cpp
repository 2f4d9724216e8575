#include "app/util.h"

#include <sstream>

#include "platform/folders.h"

namespace app {

std::string app_data_path(const std::string& name) {
  return platform::roaming_app_data() + "/Corvaltine/" + name;
}


}  // namespace app
