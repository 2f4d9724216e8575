#include "app/watchdog.h"

#include <chrono>

#include "core/log.h"
#include "fs/operation_queue.h"
#include "fs/qorm.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace app {

namespace {
constexpr std::chrono::seconds kCheckInterval{2};
}  // namespace

bool drive_busy(Qorm& qorm) {
  OperationQueue* queue = qorm.operation_queue.get();
  if (queue == nullptr) return false;
  return queue->queue_active() != 0 || queue->work_pending();
}

void watch_parent(const std::function<bool()>& parent_alive, const std::function<bool()>& busy,
                  const std::function<void()>& end) {
  while (true) {
    // The queue is asked only once the parent is gone: it takes the FILES mutex.
    if (!parent_alive() && !busy()) {
      end();
      return;
    }
    platform::sleep_for(kCheckInterval);
  }
}

void parent_watchdog(Qorm* qorm) {
  watch_parent([] { return platform::parent_alive(); }, [qorm] { return drive_busy(*qorm); },
               [] {
                 CLOG(INFO, "info") << "The controlling application has gone and nothing is left to send: ending";
                 platform::end_process(0);
               });
  platform::end_process(0);
}

}  // namespace app
