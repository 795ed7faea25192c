/*
 * Keeps a flat list of property listeners and, on a change, hands each matching block to its own
 * queue instead of running it on the notifying thread.
 */
#include "audio/hal/system_listeners.h"

#include <algorithm>

#include "platform/serial_queue.h"

namespace vornek {

void SystemListeners::add(ListenerID id, SystemProperty property,
                          const std::shared_ptr<SerialQueue>& queue, std::function<void()> block) {
  listeners.push_back(
      Listener{id, property, queue, std::make_shared<std::function<void()>>(std::move(block))});
}

bool SystemListeners::remove(SystemProperty property, ListenerID id) {
  auto it = std::find_if(listeners.begin(), listeners.end(),
                         [&](const Listener& l) { return l.id == id && l.property == property; });
  if (it == listeners.end()) return false;
  listeners.erase(it);
  return true;
}

void SystemListeners::notify(SystemProperty property) const {
  for (const Listener& l : listeners) {
    if (l.property != property) continue;
    // The task holds its own reference to the block, so one already posted can still run after
    // remove().
    if (auto queue = l.queue.lock()) queue->post([block = l.block] { (*block)(); });
  }
}

}  // namespace vornek
