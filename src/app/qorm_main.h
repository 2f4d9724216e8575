// The program's entry, callable from tests: `main()` in main.cpp only forwards to it.
#pragma once

namespace app {

int qorm_main(int argc, char** argv);

}  // namespace app
