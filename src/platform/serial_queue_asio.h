#pragma once

// For components that bind Asio sockets and timers to a serial queue: their completion handlers
// then run on the queue's thread, one at a time with the queue's tasks.

#include <asio/io_context.hpp>

#include "platform/serial_queue.h"

namespace vornek {

asio::io_context& ioContext(SerialQueue& queue);

}  // namespace vornek
