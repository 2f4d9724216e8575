// Handle table, last error, events, waits, threads and thread-local slots.
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <vector>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/win32.h"
#include "platform/win32_objects.h"

namespace win32 {

namespace {

thread_local DWORD t_last_error = 0;

// Lock order: the table lock is never held while an object is destroyed or waited on; the wait lock
// guards every event's state and every thread's run state and is taken alone.
std::mutex g_table_mu;
std::map<uintptr_t, std::shared_ptr<KernelObject>>& table() {
  static auto* t = new std::map<uintptr_t, std::shared_ptr<KernelObject>>;
  return *t;
}
uintptr_t g_next_handle = 0x1000;

std::mutex g_wait_mu;
std::condition_variable g_wait_cv;

std::mutex g_names_mu;
std::map<std::u16string, std::weak_ptr<EventObject>>& named_events() {
  static auto* m = new std::map<std::u16string, std::weak_ptr<EventObject>>;
  return *m;
}

class ThreadObject : public KernelObject {
 public:
  DWORD id = 0;
  bool resumed = false;    // guarded by g_wait_mu
  bool cancelled = false;  // guarded by g_wait_mu
  bool done = false;       // guarded by g_wait_mu
};

std::atomic<DWORD> g_next_thread_id{1};
DWORD this_thread_id() {
  thread_local DWORD id = g_next_thread_id.fetch_add(1);
  return id;
}

constexpr size_t kTlsSlots = 64;
std::mutex g_tls_mu;
std::array<bool, kTlsSlots> g_tls_used{};
thread_local std::array<void*, kTlsSlots> t_tls{};

// True when `obj` is signalled (an event set, a thread ended). REQUIRES: g_wait_mu held.
bool signalled_locked(KernelObject* obj);

}  // namespace

struct SyncAccess {
  static bool take(EventObject& e) {  // REQUIRES: g_wait_mu held
    if (!e.signalled_) return false;
    if (!e.manual_reset_) e.signalled_ = false;
    return true;
  }
  static bool peek(const EventObject& e) { return e.signalled_; }
  static void put(EventObject& e, bool v) { e.signalled_ = v; }
};

namespace {
bool signalled_locked(KernelObject* obj) {
  if (auto* e = dynamic_cast<EventObject*>(obj)) return SyncAccess::take(*e);
  if (auto* t = dynamic_cast<ThreadObject*>(obj)) return t->done;
  return false;
}
}  // namespace

void EventObject::set() {
  {
    std::lock_guard lock(g_wait_mu);
    SyncAccess::put(*this, true);
  }
  g_wait_cv.notify_all();
}
void EventObject::reset() {
  std::lock_guard lock(g_wait_mu);
  SyncAccess::put(*this, false);
}
bool EventObject::is_set() const {
  std::lock_guard lock(g_wait_mu);
  return SyncAccess::peek(*this);
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
  std::lock_guard lock(g_table_mu);
  uintptr_t h = g_next_handle;
  g_next_handle += 4;
  table()[h] = std::move(object);
  return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> object_of(HANDLE h) {
  std::lock_guard lock(g_table_mu);
  auto it = table().find(reinterpret_cast<uintptr_t>(h));
  return it == table().end() ? nullptr : it->second;
}

size_t open_handle_count() {
  std::lock_guard lock(g_table_mu);
  return table().size();
}

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<KernelObject> dropped;
  {
    std::lock_guard lock(g_table_mu);
    auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    dropped = std::move(it->second);
    table().erase(it);
  }
  dropped.reset();  // outside the table lock: destructors may close further handles
  return TRUE;
}

std::shared_ptr<EventObject> create_named_event(const std::u16string& name, bool manual_reset) {
  std::lock_guard lock(g_names_mu);
  if (auto existing = named_events()[name].lock()) return existing;
  auto e = std::make_shared<EventObject>(manual_reset, false);
  named_events()[name] = e;
  return e;
}

HANDLE CreateEventW(BOOL manual_reset, BOOL initial_state, const WCHAR* name) {
  std::shared_ptr<EventObject> e;
  if (name && *name) {
    std::lock_guard lock(g_names_mu);
    e = named_events()[std::u16string(name)].lock();
    if (e) {
      HANDLE h = insert_handle(e);
      SetLastError(ERROR_ALREADY_EXISTS);
      return h;
    }
    e = std::make_shared<EventObject>(manual_reset != 0, initial_state != 0);
    named_events()[std::u16string(name)] = e;
  } else {
    e = std::make_shared<EventObject>(manual_reset != 0, initial_state != 0);
  }
  SetLastError(ERROR_SUCCESS);
  return insert_handle(e);
}

HANDLE OpenEventW(const WCHAR* name) {
  std::shared_ptr<EventObject> e;
  {
    std::lock_guard lock(g_names_mu);
    auto it = named_events().find(name ? std::u16string(name) : std::u16string());
    if (it != named_events().end()) e = it->second.lock();
  }
  if (!e) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return insert_handle(e);
}

BOOL SetEvent(HANDLE h) {
  auto e = object_as<EventObject>(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto e = object_as<EventObject>(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->reset();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || wait_all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (DWORD i = 0; i < count; ++i) {
    auto o = object_of(handles[i]);
    if (!o) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objects.push_back(std::move(o));
  }
  DWORD hit = WAIT_TIMEOUT;
  auto ready = [&] {
    for (DWORD i = 0; i < count; ++i) {
      if (signalled_locked(objects[i].get())) {
        hit = WAIT_OBJECT_0 + i;
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(g_wait_mu);
  if (milliseconds == INFINITE) {
    g_wait_cv.wait(lock, ready);
  } else {
    platform::wait_for(g_wait_cv, lock, std::chrono::milliseconds(milliseconds), ready);
  }
  return hit;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, BOOL suspended, DWORD* thread_id) {
  auto t = std::make_shared<ThreadObject>();
  t->resumed = !suspended;
  std::promise<DWORD> id_promise;
  auto id_future = id_promise.get_future();
  try {
    std::thread([t, start, parameter, p = std::move(id_promise)]() mutable {
      p.set_value(this_thread_id());
      bool run;
      {
        std::unique_lock lock(g_wait_mu);
        g_wait_cv.wait(lock, [&] { return t->resumed || t->cancelled; });
        run = !t->cancelled;
      }
      if (run) start(parameter);
      {
        std::lock_guard lock(g_wait_mu);
        t->done = true;
      }
      g_wait_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  t->id = id_future.get();
  if (thread_id) *thread_id = t->id;
  return insert_handle(t);
}

DWORD ResumeThread(HANDLE h) {
  auto t = object_as<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard lock(g_wait_mu);
    previous = t->resumed ? 0 : 1;
    t->resumed = true;
  }
  g_wait_cv.notify_all();
  return previous;
}

BOOL TerminateThread(HANDLE h, DWORD) {
  auto t = object_as<ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(g_wait_mu);
    if (t->resumed) {
      SetLastError(ERROR_ACCESS_DENIED);  // a running thread cannot be stopped here
      return FALSE;
    }
    t->cancelled = true;
  }
  g_wait_cv.notify_all();
  return TRUE;
}

DWORD GetCurrentThreadId() { return this_thread_id(); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }

DWORD TlsAlloc() {
  std::lock_guard lock(g_tls_mu);
  for (size_t i = 0; i < kTlsSlots; ++i) {
    if (!g_tls_used[i]) {
      g_tls_used[i] = true;
      return static_cast<DWORD>(i);
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard lock(g_tls_mu);
  if (index >= kTlsSlots || !g_tls_used[index]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_tls_used[index] = false;
  return TRUE;
}

BOOL TlsSetValue(DWORD index, void* value) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t_tls[index] = value;
  return TRUE;
}

void* TlsGetValue(DWORD index) {
  if (index >= kTlsSlots) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return t_tls[index];
}

}  // namespace win32
