#include "app/util.h"

#include <sstream>

#include "platform/folders.h"

namespace app {

std::string app_data_path(const std::string& name) {
  return platform::roaming_app_data() + "/Corvaltine/" + name;
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  for (std::string piece; std::getline(in, piece, delimiter);) pieces.push_back(piece);
  return pieces;
}

}  // namespace app
