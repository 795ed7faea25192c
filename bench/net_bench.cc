// Network adapter on loopback: connections accepted per second, and what one send costs through
// the adapter (queueing, one write in flight, completion on the queue) against a plain send(2)
// of the same bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/listener.h"
#include "platform/serial_queue.h"

namespace vornek::net {
namespace {

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int64_t n = 0;
  void add() {
    std::lock_guard<std::mutex> g(m);
    ++n;
    cv.notify_all();
  }
  void waitFor(int64_t target) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return n >= target; });
  }
};

// Connect, wait until the owner's handler has the started connection, close.
void BM_AcceptedConnections(benchmark::State& state) {
  SerialQueue queue("com.zentrolabs.eq.bench.accept");
  Counter ready;
  auto listener = Listener::create(queue, {});
  listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
    c->setStateHandler([&, c](Connection::State s) {
      if (s == Connection::State::ready) {
        ready.add();
        c->cancel();
      }
    });
    c->start();
  });
  listener->start();
  int64_t done = 0;
  for (auto _ : state) {
    int fd = connectTo(listener->port());
    ready.waitFor(++done);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  queue.sync([&] {
    listener->cancel();
    listener.reset();
  });
}
BENCHMARK(BM_AcceptedConnections)->UseRealTime();

// A connected pair whose peer drains everything on its own thread.
struct Pair {
  SerialQueue queue{"com.zentrolabs.eq.bench.send"};
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Connection> server;
  int peer = -1;
  std::thread drain;

  Pair() {
    Counter ready;
    listener = Listener::create(queue, {});
    listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
      server = c;
      c->setStateHandler([&](Connection::State s) {
        if (s == Connection::State::ready) ready.add();
      });
      c->start();
    });
    listener->start();
    peer = connectTo(listener->port());
    ready.waitFor(1);
    drain = std::thread([fd = peer] {
      std::vector<char> buf(1 << 16);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    });
  }
  ~Pair() {
    queue.sync([&] {
      server->cancel();
      listener->cancel();
    });
    drain.join();
    ::close(peer);
    queue.sync([&] {
      server.reset();
      listener.reset();
    });
  }
};

// Sends issued from the owner's queue in batches of 64, as the PCM pump and broadcasts do; the
// time per item covers the send call, the write and the completion.
void BM_AdapterSend(benchmark::State& state) {
  Pair pair;
  auto bytes = std::make_shared<const Connection::Bytes>(static_cast<size_t>(state.range(0)), 'p');
  constexpr int kBatch = 64;
  Counter batches;
  int completions = 0;  // queue only
  int64_t done = 0;
  for (auto _ : state) {
    pair.queue.post([&] {
      for (int i = 0; i < kBatch; ++i) {
        pair.server->send(bytes, [&](bool) {
          // One wake-up per batch: waking the benchmark thread per send would measure the
          // scheduler instead.
          if (++completions % kBatch == 0) batches.add();
        });
      }
    });
    batches.waitFor(++done);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_AdapterSend)->Arg(64)->Arg(8204)->UseRealTime();

// The floor: the same bytes through send(2) on a blocking loopback socket, no queue, no
// completion; the peer drains on its own thread as above.
void BM_PlainSend(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int client = connectTo(ntohs(a.sin_port));
  int peer = ::accept(lfd, nullptr, nullptr);
  std::thread drain([peer] {
    std::vector<char> buf(1 << 16);
    while (::read(peer, buf.data(), buf.size()) > 0) {
    }
  });
  std::vector<char> bytes(static_cast<size_t>(state.range(0)), 'p');
  constexpr int kBatch = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      size_t left = bytes.size();
      while (left > 0) {
        ssize_t n = ::send(client, bytes.data() + bytes.size() - left, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ::close(client);
  drain.join();
  ::close(peer);
  ::close(lfd);
}
BENCHMARK(BM_PlainSend)->Arg(64)->Arg(8204)->UseRealTime();

}  // namespace
}  // namespace vornek::net

BENCHMARK_MAIN();
