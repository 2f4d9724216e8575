#include "app/qorm_main.h"

int main(int argc, char** argv) { return app::qorm_main(argc, argv); }
