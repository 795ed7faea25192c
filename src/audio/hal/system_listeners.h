#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "audio/hal/audio_hal.h"

namespace vornek {

class SerialQueue;

// A backend's system listeners: who asked to hear of which property, and on which queue the
// block runs. The queue is held weakly, so a listener whose queue is gone is skipped rather
// than kept alive. Not thread-safe: each backend calls it under its own lock.
class SystemListeners {
 public:
  void add(ListenerID id, SystemProperty property, const std::shared_ptr<SerialQueue>& queue,
           std::function<void()> block);
  // False when no listener of that id hears that property.
  bool remove(SystemProperty property, ListenerID id);
  // Posts every block that listens to `property` to its queue.
  void notify(SystemProperty property) const;

 private:
  struct Listener {
    ListenerID id = 0;
    SystemProperty property = SystemProperty::devices;
    std::weak_ptr<SerialQueue> queue;
    std::shared_ptr<std::function<void()>> block;
  };
  std::vector<Listener> listeners;
};

}  // namespace vornek
