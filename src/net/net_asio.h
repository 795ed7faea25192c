#pragma once

// Internal to src/net: the one header that sees Asio.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "net/connection.h"
#include "platform/serial_queue_asio.h"

namespace vornek::net {

// The io_context that runs a serial queue's tasks; sockets bound to the queue use it, so their
// completions run one at a time with the owner's other work.
inline asio::io_context& ioContextOf(SerialQueue& queue) { return ioContext(queue); }

// Socket options of TcpOptions. Failures are ignored: each option only improves behaviour, and a
// kernel without one (TCP_USER_TIMEOUT in an old container) must not cost the connection.
// Accepted sockets inherit them from the listening socket on Linux, but are given them again so
// that nothing depends on that.
void applyTcpOptions(int fd, bool ipv6, const TcpOptions& options);

// A connection around a socket the listener accepted, bound to the listener's queue, unstarted.
std::shared_ptr<Connection> adoptAcceptedSocket(SerialQueue& queue, asio::ip::tcp::socket socket,
                                                const TcpOptions& options);

}  // namespace vornek::net
