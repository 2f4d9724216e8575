#include "app/qorm_main.h"

namespace app {

int qorm_main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}

}  // namespace app
