#include "common/background_sync.h"

#include <condition_variable>
#include <mutex>

struct BackgroundSync {
  std::mutex lock;
  std::condition_variable changed;
  // A handle of its own: the writer may close the file before it waits, on
  // its way out after a failure.
  platform::Handle file{-1};
  bool asked = false;  // a sync is wanted and has not begun
  bool busy = false;   // one is under way
  bool failed = false;
  bool started = false;
  platform::Thread thread;
};

namespace {

[[noreturn]] void sync_when_asked(void* argument) {
  BackgroundSync* const sync = static_cast<BackgroundSync*>(argument);
  std::unique_lock<std::mutex> hold(sync->lock);
  for (;;) {
    sync->changed.wait(hold, [sync] { return sync->asked; });
    sync->asked = false;
    sync->busy = true;
    const platform::Handle file = sync->file;
    hold.unlock();
    const bool ok = platform::sync_data(file);
    hold.lock();
    sync->busy = false;
    if (!ok) sync->failed = true;
    sync->changed.notify_all();
  }
}

}  // namespace

BackgroundSync* background_sync_new() {
  // Never freed: its thread waits on it until the program ends.
  return new BackgroundSync;
}

void background_sync_ask(BackgroundSync& sync, platform::Handle handle) {
  std::lock_guard<std::mutex> hold(sync.lock);
  if (sync.file.fd < 0) {
    sync.file = platform::duplicate_handle(handle);
    // Without a handle of its own the sync before the rename does it all.
    if (sync.file.fd < 0) return;
  }
  if (!sync.started) {
    sync.started =
        platform::start_detached_thread(sync.thread, sync_when_asked, &sync);
    if (!sync.started) return;  // as without a handle
  }
  sync.asked = true;
  sync.changed.notify_all();
}

bool background_sync_wait(BackgroundSync& sync) {
  std::unique_lock<std::mutex> hold(sync.lock);
  sync.changed.wait(hold, [&sync] { return !sync.asked && !sync.busy; });
  platform::close_handle(sync.file);
  sync.file = platform::Handle{-1};
  const bool ok = !sync.failed;
  sync.failed = false;
  return ok;
}
