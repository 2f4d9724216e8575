// Running a piece of a test as another user: a forked child that switches to uid and gid 65534.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// Runs `body` in a forked child that changes into `cwd` (before switching, as folders above a mount may be
// private to root) and then to uid and gid 65534; answers the child's exit code: `body`'s result, 100
// when the switch failed, or -1 when it could not start or did not exit normally. Needs root.
int as_nobody(const std::string& cwd, const std::function<int()>& body);

}  // namespace testing_support
