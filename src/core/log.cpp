#include "core/log.h"

INITIALIZE_EASYLOGGINGPP
