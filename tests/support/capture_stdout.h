// Capturing what a piece of a test writes on the process's standard output (file descriptor 1).
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` with standard output sent to a temporary file and answers everything written there.
std::string capture_stdout(const std::function<void()>& body);

}  // namespace testing_support
