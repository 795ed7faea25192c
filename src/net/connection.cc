#include "net/connection.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <mutex>

#include "net/net_asio.h"

namespace vornek::net {

namespace {

std::atomic<uint64_t> nextIdentity{1};

// DSCP EF (46) in the upper six bits. Wi-Fi drivers map EF to the voice access category
// (RFC 8325), which is what interactive voice asks for on a shared wireless link.
constexpr int kTosExpeditedForwarding = 46 << 2;
// TC_PRIO_INTERACTIVE: the highest priority an unprivileged socket may set; pfifo_fast and the
// default priority maps put it in the first band.
constexpr int kInteractivePriority = 6;

template <typename T>
void setIntOption(int fd, int level, int name, T value) {
  int v = static_cast<int>(value);
  (void)::setsockopt(fd, level, name, &v, sizeof v);
}

// Gathering more than this many queued sends into one write brings nothing measurable and keeps
// the buffer array on the stack small.
constexpr size_t kMaxGather = 16;

}  // namespace

void applyTcpOptions(int fd, bool ipv6, const TcpOptions& options) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  const int idle = std::max(1, options.keepaliveIdleSeconds);
  const int probes = TcpOptions::kKeepaliveProbes;
  const int interval = std::max(1, (TcpOptions::kDeadPeerSeconds - idle) / probes);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, probes);
  // Keep-alive probes only go out on an idle connection. A peer that dies while we stream to it
  // leaves unacknowledged data, and without a user timeout the kernel would retransmit for about
  // 15 minutes before reporting the loss; the PCM and MJPEG streams are never idle.
  setIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
               std::max(TcpOptions::kDeadPeerSeconds, idle + probes * interval) * 1000);
  if (options.sendBufferBytes > 0) setIntOption(fd, SOL_SOCKET, SO_SNDBUF, options.sendBufferBytes);
  if (options.interactiveVoice) {
    // Both, since an IPv6 socket carries IPv4-mapped peers with the IPv4 header's TOS.
    setIntOption(fd, IPPROTO_IP, IP_TOS, kTosExpeditedForwarding);
    if (ipv6) {
      setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, kTosExpeditedForwarding);
    }
    // After IP_TOS, which resets the socket priority from the TOS bits.
    setIntOption(fd, SOL_SOCKET, SO_PRIORITY, kInteractivePriority);
  }
}

struct Connection::Impl : std::enable_shared_from_this<Impl> {
  struct PendingReceive {
    size_t minimum, maximum;
    ReceiveCompletion completion;
  };
  struct PendingSend {
    std::shared_ptr<const Bytes> content;
    SendCompletion completion;
  };

  Impl(SerialQueue& q, asio::ip::tcp::socket s, TcpOptions o)
      : queue(&q), socket(std::move(s)), options(o) {}

  static std::shared_ptr<Connection> wrap(std::shared_ptr<Impl> impl) {
    return std::shared_ptr<Connection>(new Connection(std::move(impl)));
  }

  // Runs f on the queue: at once when already there, since no completion of ours is invoked by
  // these calls themselves (they only start or stop operations whose handlers are posted).
  template <typename F>
  void onQueue(F&& f) {
    if (queue->isCurrent()) {
      f();
    } else {
      asio::post(ioContextOf(*queue), std::forward<F>(f));
    }
  }

  void report(State s) {
    published.store(s);
    asio::post(ioContextOf(*queue), [self = shared_from_this(), s] {
      StateHandler handler;
      {
        std::lock_guard<std::mutex> g(self->handlerLock);
        handler = self->stateHandler;
        // A terminal state is the last one: dropping the handler breaks the cycle of a handler
        // that holds its own connection.
        if (s == State::failed || s == State::cancelled) self->stateHandler = nullptr;
      }
      if (handler) handler(s);
    });
  }

  void begin() {
    if (started) return;
    started = true;
    if (!outgoingHost.empty()) {
      resolveAndConnect();
      return;
    }
    becomeReady();
  }

  void resolveAndConnect() {
    resolver = std::make_unique<asio::ip::tcp::resolver>(ioContextOf(*queue));
    resolver->async_resolve(
        outgoingHost, std::to_string(outgoingPort),
        [self = shared_from_this()](asio::error_code ec,
                                    asio::ip::tcp::resolver::results_type results) {
          if (self->current != State::setup) return;
          if (ec) return self->finish(State::failed);
          asio::async_connect(self->socket, results,
                              [self](asio::error_code ec2, const asio::ip::tcp::endpoint& ep) {
                                if (self->current != State::setup) return;
                                if (ec2) return self->finish(State::failed);
                                self->setRemote(ep);
                                applyTcpOptions(self->socket.native_handle(), ep.address().is_v6(),
                                                self->options);
                                self->becomeReady();
                              });
        });
  }

  void becomeReady() {
    if (current != State::setup) return;
    current = State::ready;
    report(State::ready);
    pumpReceive();
    pumpSend();
  }

  void finish(State terminal) {
    if (current == State::failed || current == State::cancelled) return;
    current = terminal;
    asio::error_code ec;
    if (resolver) resolver->cancel();
    socket.close(ec);  // in-flight operations complete with operation_aborted
    report(terminal);
    // Operations that never reached the socket complete after the in-flight ones (whose aborted
    // completions close() has just queued), so completions keep their call order.
    asio::post(ioContextOf(*queue), [self = shared_from_this()] { self->failQueued(); });
  }

  void failQueued() {
    while (!receives.empty() && !receiving) {
      auto r = std::move(receives.front());
      receives.pop_front();
      r.completion({}, false, true);
    }
    while (!sends.empty() && !writing) {
      auto s = std::move(sends.front());
      sends.pop_front();
      s.completion(true);
    }
  }

  bool terminal() const { return current == State::failed || current == State::cancelled; }

  void pumpReceive() {
    if (receiving || receives.empty() || current != State::ready) return;
    receiving = true;
    auto& r = receives.front();
    auto buffer = std::make_shared<Bytes>(std::max<size_t>(r.maximum, 1));
    auto handler = [self = shared_from_this(), buffer](asio::error_code ec, size_t n) {
      self->receiving = false;
      auto r = std::move(self->receives.front());
      self->receives.pop_front();
      buffer->resize(n);
      bool isComplete = false, error = false;
      if (ec == asio::error::eof) {
        isComplete = true;
      } else if (ec) {
        error = true;
        self->finish(State::failed);  // no-op after cancel()
      }
      r.completion(std::move(*buffer), isComplete, error);
      if (!self->terminal()) {
        self->pumpReceive();
      } else {
        self->failQueued();
      }
    };
    if (r.minimum <= 1) {
      socket.async_read_some(asio::buffer(*buffer), std::move(handler));
    } else {
      asio::async_read(socket, asio::buffer(*buffer),
                       asio::transfer_at_least(std::min(r.minimum, buffer->size())),
                       std::move(handler));
    }
  }

  void pumpSend() {
    if (writing || sends.empty() || current != State::ready) return;
    writing = true;
    inFlight = std::min(sends.size(), kMaxGather);
    std::array<asio::const_buffer, kMaxGather> buffers;
    for (size_t i = 0; i < inFlight; ++i) {
      const auto& c = *sends[i].content;
      buffers[i] = asio::buffer(c.data(), c.size());
    }
    auto handler = [self = shared_from_this()](asio::error_code ec, size_t) {
      self->writing = false;
      if (ec) self->finish(State::failed);  // no-op after cancel()
      // Completions run after the bookkeeping, so one that sends again starts a new write.
      std::array<SendCompletion, kMaxGather> done;
      size_t n = self->inFlight;
      for (size_t i = 0; i < n; ++i) {
        done[i] = std::move(self->sends.front().completion);
        self->sends.pop_front();
      }
      self->inFlight = 0;
      for (size_t i = 0; i < n; ++i) done[i](bool(ec));
      if (!self->terminal()) {
        self->pumpSend();
      } else {
        self->failQueued();
      }
    };
    if (inFlight == 1) {
      asio::async_write(socket, buffers[0], std::move(handler));
    } else {
      // Unused entries stay empty; a gather write skips them.
      asio::async_write(socket, buffers, std::move(handler));
    }
  }

  void waitWritable(WritableCompletion completion, bool hadRoom) {
    if (current != State::ready) {
      asio::post(ioContextOf(*queue), [c = std::move(completion)] { c(-1, true); });
      return;
    }
    asio::error_code ec;
    socket.native_non_blocking(true, ec);
    auto handler = [self = shared_from_this(), c = std::move(completion)](asio::error_code ec) {
      if (!ec && !self->terminal()) return c(self->socket.native_handle(), false);
      if (ec) self->finish(State::failed);  // no-op after cancel()
      c(-1, true);
    };
    if (hadRoom) {
      asio::post(ioContextOf(*queue), [h = std::move(handler)]() mutable { h({}); });
    } else {
      socket.async_wait(asio::socket_base::wait_write, std::move(handler));
    }
  }

  void setRemote(const asio::ip::tcp::endpoint& ep) {
    std::lock_guard<std::mutex> g(handlerLock);
    remote = ep.address().to_string();
  }

  SerialQueue* queue;
  asio::ip::tcp::socket socket;
  const TcpOptions options;
  std::string outgoingHost;  // empty for accepted connections
  uint16_t outgoingPort = 0;
  std::unique_ptr<asio::ip::tcp::resolver> resolver;

  std::atomic<State> published{State::setup};
  mutable std::mutex handlerLock;  // short, never nested
  StateHandler stateHandler;       // guarded by handlerLock
  std::string remote;              // guarded by handlerLock

  // Queue only.
  State current = State::setup;
  bool started = false;
  std::deque<PendingReceive> receives;
  bool receiving = false;
  std::deque<PendingSend> sends;
  bool writing = false;
  size_t inFlight = 0;
};

Connection::Connection(std::shared_ptr<Impl> i) : identity(nextIdentity++), impl(std::move(i)) {}

Connection::~Connection() {
  // Dropping the last handle without cancel() would leave the socket open behind a pending read
  // that keeps the implementation alive; closing it is the only sound outcome.
  impl->onQueue([i = impl] { i->finish(State::cancelled); });
}

std::shared_ptr<Connection> adoptAcceptedSocket(SerialQueue& queue, asio::ip::tcp::socket socket,
                                                const TcpOptions& options) {
  asio::error_code ec;
  applyTcpOptions(socket.native_handle(), socket.local_endpoint(ec).address().is_v6(), options);
  auto ep = socket.remote_endpoint(ec);
  auto impl = std::make_shared<Connection::Impl>(queue, std::move(socket), options);
  if (!ec) impl->remote = ep.address().to_string();
  return Connection::Impl::wrap(std::move(impl));
}

std::shared_ptr<Connection> Connection::connect(SerialQueue& queue, std::string host, uint16_t port,
                                                TcpOptions options) {
  auto impl = std::make_shared<Impl>(queue, asio::ip::tcp::socket(ioContextOf(queue)), options);
  impl->outgoingHost = host.empty() ? std::string("localhost") : std::move(host);
  impl->outgoingPort = port;
  return Connection::Impl::wrap(std::move(impl));
}

void Connection::setStateHandler(StateHandler handler) {
  std::lock_guard<std::mutex> g(impl->handlerLock);
  impl->stateHandler = std::move(handler);
}

void Connection::start() {
  impl->onQueue([i = impl] { i->begin(); });
}

void Connection::start(SerialQueue& queue) {
  if (&queue != impl->queue && !impl->started && impl->outgoingHost.empty()) {
    // Move the open descriptor to the other queue's io_context; nothing is in flight yet.
    asio::error_code ec;
    auto protocol = impl->socket.local_endpoint(ec).protocol();
    int fd = impl->socket.release(ec);
    if (!ec) {
      asio::ip::tcp::socket moved(ioContextOf(queue));
      moved.assign(protocol, fd, ec);
      if (!ec) impl->socket = std::move(moved);
    }
    impl->queue = &queue;
  }
  start();
}

Connection::State Connection::state() const { return impl->published.load(); }

void Connection::receive(size_t minimumIncompleteLength, size_t maximumLength,
                         ReceiveCompletion completion) {
  impl->onQueue(
      [i = impl, minimumIncompleteLength, maximumLength, c = std::move(completion)]() mutable {
        i->receives.push_back({minimumIncompleteLength, maximumLength, std::move(c)});
        if (i->terminal()) {
          asio::post(ioContextOf(*i->queue), [i] { i->failQueued(); });
        } else {
          i->pumpReceive();
        }
      });
}

void Connection::send(std::shared_ptr<const Bytes> content, SendCompletion completion) {
  if (!content) content = std::make_shared<const Bytes>();
  if (!completion) completion = [](bool) {};
  impl->onQueue([i = impl, content = std::move(content), c = std::move(completion)]() mutable {
    i->sends.push_back({std::move(content), std::move(c)});
    if (i->terminal()) {
      asio::post(ioContextOf(*i->queue), [i] { i->failQueued(); });
    } else {
      i->pumpSend();
    }
  });
}

void Connection::send(std::string_view content, SendCompletion completion) {
  send(std::make_shared<const Bytes>(content.begin(), content.end()), std::move(completion));
}

void Connection::whenWritable(WritableCompletion completion, bool hadRoom) {
  impl->onQueue([i = impl, c = std::move(completion), hadRoom]() mutable {
    i->waitWritable(std::move(c), hadRoom);
  });
}

void Connection::cancel() {
  impl->onQueue([i = impl] { i->finish(State::cancelled); });
}

std::string Connection::remoteAddress() const {
  std::lock_guard<std::mutex> g(impl->handlerLock);
  return impl->remote;
}

}  // namespace vornek::net
