// This process and others: whether the process that started us is still there, the program's own path,
// starting other programs, and ending this process.
//
// Thread-safe. The parent that started the process is recorded when the program is loaded, before any
// thread of ours exists.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

// The pid of the process that started this one, as recorded at load time.
pid_t start_parent();

// Whether the process that started us (`start`) is still our parent (`current`, getppid() now). When the
// parent ends we are adopted by init or by a subreaper, so the parent differs. A first parent of pid 1
// means init or a service manager started us: there is no controlling application to outlive, and the
// answer stays true.
bool parent_alive(pid_t start, pid_t current);
// The same for this process.
bool parent_alive();

// The full path of the running program; "" when it cannot be read.
std::string own_executable();

// Whether `path` names a regular file (links followed).
bool is_regular_file(const std::string& path);

// Starts the program `path` without arguments, its standard input and output on /dev/null (its error
// output stays ours), and waits for its end. False when it could not be started.
bool run_and_wait(const std::string& path);

// Starts the program `path` without arguments in a session of its own, standard streams on /dev/null,
// and does not wait for it. Meant for a process that ends soon after: the program is then adopted by
// init. False when it could not be started.
bool start_detached(const std::string& path);

// Ends the process with `code` without running destructors. A drive mounted through the FUSE front-end
// is dismounted first, as after an unmount from outside; the mount routine then returns and the
// program ends, or, when that takes too long, this call ends it.
[[noreturn]] void end_process(int code);

}  // namespace platform
