#pragma once

#include <thread>

#include "platform/main_loop.h"

namespace vornek {

// MainLoop on the default GLib main context, which GTK runs. Tasks posted from any thread run
// on the thread that runs the context (the main thread). Tasks still queued when the context
// stops are dropped with it at process exit.
class GlibMainLoop : public MainLoop {
 public:
  GlibMainLoop();
  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;
  bool isMainThread() const override;

 private:
  std::thread::id mainThread;  // constant after construction
};

}  // namespace vornek
