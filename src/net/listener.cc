/*
 * Accepts TCP connections on a serial queue and hands each one to the owner's handler. create()
 * binds the socket before it returns, and start() posts begin(), which advertises the service,
 * reports ready and issues the first accept; each completion then issues the next. The state moves
 * from setup to ready and ends in failed or cancelled, both reached through finish(). After
 * creation the socket, timer and state are used on the queue alone, while the handlers have a
 * mutex because they may be set from other threads.
 */
#include "net/listener.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "net/dns_sd.h"
#include "net/net_asio.h"

namespace vornek::net {

namespace {

enum class AcceptOutcome { retryNow, retryLater, stop, fail };

AcceptOutcome classify(const asio::error_code& ec) {
  // Closing the acceptor in finish() ends the pending accept with this error.
  if (ec == asio::error::operation_aborted) return AcceptOutcome::stop;
  // The cases below are errno values, which mean nothing in another category.
  if (ec.category() != asio::system_category()) return AcceptOutcome::fail;
  switch (ec.value()) {
    // Resources run out: the pending connection stays queued and accept() would fail again at
    // once, so give the owner time to close something.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptOutcome::retryLater;
    // Errors of one pending connection that accept(2) reports on the listening socket.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptOutcome::retryNow;
    default:
      return AcceptOutcome::fail;
  }
}

// The first error stays in ec and skips the remaining steps. Closing on failure leaves the
// acceptor ready to be opened again, which create() relies on for its IPv4 attempt.
bool openAndBind(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint,
                 bool dualStack) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  // Must come before bind(), after which the option can no longer be changed.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  return true;
}

}  // namespace

// Pending accepts, timer waits and posted tasks hold a shared pointer to this object, so it
// outlives the Listener until they have run.
struct Listener::Impl : std::enable_shared_from_this<Impl> {
  Impl(SerialQueue& q, Parameters p)
      : queue(q), parameters(std::move(p)), acceptor(ioContextOf(q)), retryTimer(ioContextOf(q)) {}

  // Copies the handler under the lock and calls it outside, so the handler may itself set handlers
  // without deadlock.
  void report(State s) {
    StateHandler handler;
    {
      std::lock_guard<std::mutex> g(handlerLock);
      handler = stateHandler;
      // A terminal state is the last report. Dropping both handlers frees what they captured,
      // which breaks the cycle when one of them holds the Listener.
      if (s == State::failed || s == State::cancelled) {
        stateHandler = nullptr;
        newConnectionHandler = nullptr;
      }
    }
    if (handler) handler(s);
  }

  void begin(uint16_t port) {
    // A repeated start(), or one that arrives after cancel(), does nothing.
    if (current != State::setup) return;
    current = State::ready;
    if (parameters.service) {
      advertisement = DnsSdPublisher::shared()->advertise(parameters.service->name,
                                                          parameters.service->type, port);
    }
    // The handler may cancel from inside this call; acceptNext() then sees the changed state and
    // returns.
    report(State::ready);
    acceptNext();
  }

  void acceptNext() {
    if (current != State::ready) return;
    acceptor.async_accept([self = shared_from_this()](asio::error_code ec,
                                                      asio::ip::tcp::socket socket) {
      // A successful accept may already be queued when finish() runs; its socket is then closed
      // unused.
      if (self->current != State::ready) return;
      if (!ec) {
        auto connection = adoptAcceptedSocket(self->queue, std::move(socket), self->parameters.tcp);
        NewConnectionHandler handler;
        {
          std::lock_guard<std::mutex> g(self->handlerLock);
          handler = self->newConnectionHandler;
        }
        if (handler) {
          handler(std::move(connection));
        } else {
          connection->cancel();
        }
        return self->acceptNext();
      }
      switch (classify(ec)) {
        case AcceptOutcome::retryNow:
          return self->acceptNext();
        case AcceptOutcome::retryLater:
          // After 100 ms the accept is tried again; until then no accept is pending, which avoids
          // a busy loop.
          self->retryTimer.expires_after(std::chrono::milliseconds(kAcceptRetryMilliseconds));
          self->retryTimer.async_wait([self](asio::error_code timerEc) {
            if (!timerEc) self->acceptNext();
          });
          return;
        case AcceptOutcome::stop:
          return;
        case AcceptOutcome::fail:
          return self->finish(State::failed);
      }
    });
  }

  void finish(State terminal) {
    // The first terminal state wins, so cancel() followed by the destructor gives one report.
    if (current == State::failed || current == State::cancelled) return;
    current = terminal;
    // Withdraw the advertisement before the port stops answering.
    advertisement.reset();
    asio::error_code ec;
    acceptor.close(ec);
    retryTimer.cancel();
    // Posted: cancel() called on the queue must not run the handler inside the call.
    asio::post(ioContextOf(queue),
               [self = shared_from_this(), terminal] { self->report(terminal); });
  }

  SerialQueue& queue;
  const Parameters parameters;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retryTimer;

  std::mutex handlerLock;                     // short, never nested
  NewConnectionHandler newConnectionHandler;  // guarded by handlerLock
  StateHandler stateHandler;                  // guarded by handlerLock

  // Queue only.
  State current = State::setup;
  std::shared_ptr<DnsSdPublisher::Registration> advertisement;
};

std::shared_ptr<Listener> Listener::create(SerialQueue& queue, Parameters parameters) {
  auto impl = std::make_shared<Impl>(queue, std::move(parameters));
  // Port 0 lets the system choose. IPv4 is tried only when the dual-stack socket fails at any
  // step.
  bool bound = openAndBind(impl->acceptor, {asio::ip::address_v6::any(), 0}, true) ||
               openAndBind(impl->acceptor, {asio::ip::address_v4::any(), 0}, false);
  if (!bound) return nullptr;
  asio::error_code ec;
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return nullptr;
  // On the listening socket too, so the handshake's own packets carry the traffic class.
  applyTcpOptions(impl->acceptor.native_handle(), local.address().is_v6(), impl->parameters.tcp);
  uint16_t port = local.port();
  return std::shared_ptr<Listener>(new Listener(std::move(impl), port));
}

Listener::Listener(std::shared_ptr<Impl> i, uint16_t port) : impl(std::move(i)), boundPort(port) {}

Listener::~Listener() {
  // The task holds its own reference to the Impl, so dropping the last Listener cancels from
  // whichever thread does it.
  asio::post(ioContextOf(impl->queue), [i = impl] { i->finish(State::cancelled); });
}

void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
  std::lock_guard<std::mutex> g(impl->handlerLock);
  impl->newConnectionHandler = std::move(handler);
}

void Listener::setStateHandler(StateHandler handler) {
  std::lock_guard<std::mutex> g(impl->handlerLock);
  impl->stateHandler = std::move(handler);
}

void Listener::start() {
  asio::post(ioContextOf(impl->queue), [i = impl, p = boundPort] { i->begin(p); });
}

void Listener::cancel() {
  // On the queue the socket closes before cancel() returns; from elsewhere a connection may still
  // be delivered until the posted task runs.
  if (impl->queue.isCurrent()) {
    impl->finish(State::cancelled);
  } else {
    asio::post(ioContextOf(impl->queue), [i = impl] { i->finish(State::cancelled); });
  }
}

}  // namespace vornek::net
