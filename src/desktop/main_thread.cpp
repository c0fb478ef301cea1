#include "desktop/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace corvalen::desktop {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void run_on_main_thread(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  // Always queued, never g_main_context_invoke: that runs the task on the calling thread whenever
  // it can acquire the idle context (before the loop starts or after it ended).
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new std::function<void()>(std::move(task)), &free_task);
}

}  // namespace corvalen::desktop
