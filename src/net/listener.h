#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/connection.h"

namespace vornek {

class SerialQueue;

namespace net {

// A TCP listener bound to its owner's serial queue: IPv6 any-address taking IPv4-mapped peers
// too (IPv4 any where the kernel has no IPv6), on a port the system picks, optionally advertised
// through DNS-SD once it is ready.
//
// Contract:
// - Handlers run on the listener's queue, never inline inside the call that caused them.
// - The state handler sees `ready` once (port() is then the real port), and `failed` if the
//   listening socket breaks; cancel() leads to `cancelled`. A transient accept error (out of
//   descriptors or buffers, a handshake aborted by the peer) is not a failure: accepting
//   resumes after a short pause, so a peer that exhausts descriptors cannot end the service.
// - New connections arrive unstarted, bound to the listener's queue, with the listener's TCP
//   options applied; the owner installs its state handler and starts them.
//
// Thread safety: every method may be called from any thread. A listener must not outlive the
// queue it was created on.
class Listener {
 public:
  enum class State { setup, ready, failed, cancelled };
  struct Service {
    std::string name;  // instance name, at most 63 bytes (see dnsSdInstanceName)
    std::string type;  // "_vornek-eq._tcp"
  };
  struct Parameters {
    TcpOptions tcp;
    std::optional<Service> service;
  };
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
  using StateHandler = std::function<void(State)>;

  // Opens and binds the socket; nothing when no socket could be bound.
  static std::shared_ptr<Listener> create(SerialQueue& queue, Parameters parameters);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Set both before start().
  void setNewConnectionHandler(NewConnectionHandler handler);
  void setStateHandler(StateHandler handler);
  void start();
  void cancel();

  // The bound port (known from creation on; the advertised one).
  uint16_t port() const { return boundPort; }

  // Pause after an accept error caused by exhausted resources.
  static constexpr int kAcceptRetryMilliseconds = 100;

  struct Impl;

 private:
  Listener(std::shared_ptr<Impl> impl, uint16_t port);
  const std::shared_ptr<Impl> impl;
  const uint16_t boundPort;
};

}  // namespace net
}  // namespace vornek
