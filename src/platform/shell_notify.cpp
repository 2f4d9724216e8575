#include "platform/shell_notify.h"

#include <memory>
#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<const platform::ShellNotifyHook> g_hook;

void notify(platform::ShellChange kind, const std::string& path) {
  std::shared_ptr<const platform::ShellNotifyHook> hook;
  {
    std::lock_guard lock(g_mutex);
    hook = g_hook;
  }
  // Called outside the lock: a hook may take a while, and installing another must not wait for it.
  if (hook && *hook) (*hook)(kind, path);
}
}  // namespace

namespace platform {

void set_shell_notify_hook(ShellNotifyHook hook) {
  auto next = hook ? std::make_shared<const ShellNotifyHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_hook = std::move(next);
}

}  // namespace platform

int shell_notify_path(const std::string& path) {
  notify(platform::ShellChange::folder_contents, path);
  return 0;
}

void shell_notify_item(const std::string& path) { notify(platform::ShellChange::item, path); }
