/*
 * Wraps each task in a one-shot GLib source that owns a heap copy, freed by destroyTask when the
 * source is removed.
 */
#include "app/glib_main_loop.h"

#include <glib.h>

namespace vornek {

namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<MainLoop::Task*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) { delete static_cast<MainLoop::Task*>(data); }

}  // namespace

// Construct on the main thread: isMainThread compares against this id.
GlibMainLoop::GlibMainLoop() : mainThread(std::this_thread::get_id()) {}

void GlibMainLoop::post(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new Task(std::move(task)), destroyTask);
}

void GlibMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  // A negative delay would wrap as guint: -1 becomes 4294967295 ms, about 49 days.
  if (delay.count() <= 0) {
    post(std::move(task));
    return;
  }
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runOnce,
                     new Task(std::move(task)), destroyTask);
}

bool GlibMainLoop::isMainThread() const { return std::this_thread::get_id() == mainThread; }

}  // namespace vornek
