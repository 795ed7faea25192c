/*
 * Exercises connections and their listener over real loopback sockets. Most tests build a Server,
 * connect a plain blocking socket as the peer, and let handlers on the serial queue append event
 * strings to a mutex-guarded Log. The test thread waits for an event to show up there and then
 * checks counts, order and received bytes. Waiting for "ready" comes before fetching a connection
 * by index, because the accept handler stores it before that event can be logged. Where an event
 * must not occur, or not occur twice, a short sleep gives a stray one time to arrive before the
 * count is checked.
 */
#include "net/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/listener.h"
#include "platform/serial_queue.h"
#include "testing/loopback_socket.h"

namespace vornek::net {
namespace {

using namespace std::chrono_literals;
using State = Connection::State;

// Events recorded from the queue's thread, awaited by the test.
struct Log {
  // Guards events and received. The accessors copy out or count under it, so the test's thread
  // never walks a container that the queue's thread is growing.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string received;

  void add(std::string e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  void addData(const Connection::Bytes& b) {
    std::lock_guard<std::mutex> g(m);
    received.append(b.begin(), b.end());
    cv.notify_all();
  }
  // The predicate runs without the lock (it may call count()); short waits between checks
  // cover a notification that comes in between.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds t = 3000ms) {
    // Steady clock, so a change of the wall time can neither stretch nor cut the wait.
    auto until = std::chrono::steady_clock::now() + t;
    while (!done()) {
      // Checked after done(), so a condition that already holds succeeds even when the time is up.
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock<std::mutex> g(m);
      // Why the wait ended does not matter, since the loop asks done() again. The deadline can be
      // overrun by about one such 10 ms step.
      cv.wait_for(g, 10ms);
    }
    return true;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  std::string data() {
    std::lock_guard<std::mutex> g(m);
    return received;
  }
  // Compares whole strings: "ready" does not count "listener ready", and "receive error" does not
  // count "late receive error".
  size_t count(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    return std::count(events.begin(), events.end(), e);
  }
};

const char* name(State s) {
  switch (s) {
    case State::setup:
      return "setup";
    case State::ready:
      return "ready";
    case State::failed:
      return "failed";
    case State::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators; each of them returns above.
  return "?";
}

// A plain blocking client socket: the peer is deliberately not our own adapter.
int connectTo(uint16_t port) {
  int fd = testkit::connectLoopback(port);
  if (fd < 0) return -1;
  // A read gives up after 3 s, so bytes that never arrive fail a comparison instead of hanging the
  // test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Returns fewer than n bytes on end of stream, error or read timeout, and the caller's comparison
// shows the shortfall. It never asks for more than is still missing, so later bytes stay in the
// socket: for n = 5000 the first read asks for 4096, and after a full one the next asks for 904.
std::string readExactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// "#<i>\n", built so that GCC 12 sees no false overlap in operator+ (-Wrestrict).
std::string piece(int i) {
  std::string s(1, '#');
  s.append(std::to_string(i));
  s.push_back('\n');
  return s;
}

// A listener on its queue whose connections are recorded, started and kept.
struct Server {
  // Declared first and therefore destroyed last, after the connections and the listener, because a
  // connection must not outlive its queue.
  SerialQueue queue{"com.zentrolabs.eq.test.net"};
  Log log;
  std::shared_ptr<Listener> listener;
  std::vector<std::shared_ptr<Connection>> connections;  // queue only
  // Lets the test's thread index the vector in connection() while the accept handler appends to
  // it.
  std::mutex m;

  explicit Server(TcpOptions options = {}) {
    listener = Listener::create(queue, {options, std::nullopt});
    // A null listener is left for the test to check; the destructor allows for it too.
    if (!listener) return;
    listener->setStateHandler([this](Listener::State s) {
      log.add(std::string("listener ") + (s == Listener::State::ready ? "ready" : "other"));
    });
    listener->setNewConnectionHandler([this](std::shared_ptr<Connection> c) {
      c->setStateHandler([this](State s) { log.add(name(s)); });
      // `ready` is reported from the queue and never inside start(), so it cannot be logged before
      // this handler has stored the connection and logged "accepted".
      c->start();
      std::lock_guard<std::mutex> g(m);
      connections.push_back(std::move(c));
      log.add("accepted");
    });
    listener->start();
  }
  ~Server() {
    // One block on the serial queue, so no handler can run between the cancels and the release of
    // the handles.
    queue.sync([&] {
      for (auto& c : connections) c->cancel();
      if (listener) listener->cancel();
      connections.clear();
      listener.reset();
    });
    // The terminal states were posted by the cancels above; let them reach the log before it
    // goes.
    queue.sync([] {});
  }
  // Indexes follow the order of acceptance; at() throws for a connection not accepted yet. The
  // returned copy keeps the connection alive for the caller.
  std::shared_ptr<Connection> connection(size_t i = 0) {
    std::lock_guard<std::mutex> g(m);
    return connections.at(i);
  }
  // Issues receives until the end of the stream, recording data and the end.
  void readAll(const std::shared_ptr<Connection>& c) {
    // Each completion issues the next receive, so one is outstanding at a time, and a minimum of 1
    // completes it with whatever has arrived. The lambda holds `c`, which keeps the connection
    // alive while a receive is pending.
    c->receive(1, 16384, [this, c](Connection::Bytes data, bool isComplete, bool error) {
      // Recorded before the flags are looked at, since the last bytes may come together with
      // `isComplete`.
      log.addData(data);
      if (isComplete) return log.add("eof");
      if (error) return log.add("receive error");
      readAll(c);
    });
  }
};

TEST(NetListener, ReadyOnceWithTheRealPortAndAcceptsIpv4AndIpv6) {
  Server s;
  ASSERT_TRUE(s.listener);
  ASSERT_NE(s.listener->port(), 0);
  // The first event is the listener's own; no peer has connected yet.
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.size() >= 1; }));
  int v4 = connectTo(s.listener->port());
  ASSERT_GE(v4, 0);
  SerialQueue client("com.zentrolabs.eq.test.client");
  Log clientLog;
  auto c6 = Connection::connect(client, "::1", s.listener->port());
  c6->setStateHandler([&](State st) { clientLog.add(name(st)); });
  c6->start();
  EXPECT_TRUE(clientLog.waitFor([&] { return clientLog.size() >= 1; }));
  // Five events: "listener ready" once, then "accepted" and "ready" for each of the two peers.
  EXPECT_TRUE(s.log.waitFor([&] { return s.log.size() >= 5; }));
  EXPECT_EQ(s.log.count("listener ready"), 1u);
  EXPECT_EQ(s.log.count("accepted"), 2u);
  EXPECT_EQ(s.log.count("ready"), 2u);
  EXPECT_EQ(clientLog.count("ready"), 1u);
  ::close(v4);
  client.sync([&] { c6->cancel(); });
  client.sync([] {});  // the cancelled state reaches clientLog while it exists
  c6.reset();
}

TEST(NetConnection, SendsLeaveInCallOrderWithOneCompletionEach) {
  Server s;
  int peer = connectTo(s.listener->port());
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
  auto c = s.connection();
  // Large and small pieces, some sharing one buffer, so several queue behind one write.
  auto big = std::make_shared<const Connection::Bytes>(300000, 'x');
  std::string expected;
  constexpr int kSends = 200;
  // Issued in one block on the queue. Completions run on that queue as well, so none can run
  // before all 200 sends have been made and a real backlog exists.
  s.queue.sync([&] {
    for (int i = 0; i < kSends; ++i) {
      // True for i = 0, 50, 100 and 150: four sends of the shared 300000-byte buffer, 1.2 MB in
      // all, with 49 short pieces after each.
      if (i % 50 == 0) {
        c->send(big, [&s, i](bool error) {
          s.log.add("done " + std::to_string(i) + (error ? "!" : ""));
        });
      } else {
        c->send(piece(i), [&s, i](bool error) {
          s.log.add("done " + std::to_string(i) + (error ? "!" : ""));
        });
      }
    }
  });
  for (int i = 0; i < kSends; ++i) {
    expected += i % 50 == 0 ? std::string(big->begin(), big->end()) : piece(i);
  }
  // Read before waiting for the completions: a send completes only when the kernel has taken its
  // bytes, and 1.2 MB may not fit in the socket buffers until the peer drains them.
  EXPECT_EQ(readExactly(peer, expected.size()), expected);
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.size() >= size_t(kSends) + 2; }));
  std::vector<std::string> done;
  for (auto& e : s.log.snapshot()) {
    // rfind() from position 0 can match only at the start, so this keeps the completions and drops
    // the state events.
    if (e.rfind("done", 0) == 0) done.push_back(e);
  }
  ASSERT_EQ(done.size(), size_t(kSends));
  // Checks order and success together: a failed send would have logged "done 7!" instead of "done
  // 7".
  for (int i = 0; i < kSends; ++i) EXPECT_EQ(done[i], "done " + std::to_string(i));
  ::close(peer);
}

TEST(NetConnection, ReceivesCompleteOnceThroughDataAndEndOfStream) {
  Server s;
  int peer = connectTo(s.listener->port());
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
  s.readAll(s.connection());
  std::string sent;
  for (int i = 0; i < 100; ++i) sent += "line " + std::to_string(i) + "\n";
  // 790 bytes (10 lines of 7 bytes and 90 of 8), written whole before the shutdown, so the end of
  // the stream follows the data. Only the sending side is shut; the peer can still read.
  ASSERT_EQ(::write(peer, sent.data(), sent.size()), ssize_t(sent.size()));
  ::shutdown(peer, SHUT_WR);
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("eof") == 1; }));
  EXPECT_EQ(s.log.data(), sent);
  EXPECT_EQ(s.log.count("receive error"), 0u);
  // The end of the stream does not end the connection: it still sends until cancelled.
  EXPECT_EQ(s.connection()->state(), State::ready);
  s.connection()->send("bye", [&](bool error) { s.log.add(error ? "send failed" : "sent"); });
  // Shows that data still flows towards a peer that has finished sending, and keeps the cancel
  // below from overtaking the send.
  EXPECT_EQ(readExactly(peer, 3), "bye");
  s.connection()->cancel();
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("cancelled") == 1; }));
  EXPECT_EQ(s.log.count("sent"), 1u);
  ::close(peer);
}

TEST(NetConnection, MinimumLengthGathersSeveralPieces) {
  Server s;
  int peer = connectTo(s.listener->port());
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
  // "abc" is 3 bytes, below the minimum of 6, so the receive stays open. "defg" brings the total
  // to 7, within the maximum of 100, and one completion delivers all seven.
  s.connection()->receive(6, 100, [&](Connection::Bytes data, bool, bool) {
    s.log.addData(data);
    s.log.add("received");
  });
  ASSERT_EQ(::write(peer, "abc", 3), 3);
  // Time for a premature completion to show itself before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.log.count("received"), 0u);
  ASSERT_EQ(::write(peer, "defg", 4), 4);
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("received") == 1; }));
  EXPECT_EQ(s.log.data(), "abcdefg");
  ::close(peer);
}

// A peer that connects and says nothing holds a receive open until cancel(), which completes it
// with an error, once, and reports cancelled, once; later operations fail at once.
TEST(NetConnection, CancelCompletesPendingOperationsOnceAndIsFinal) {
  Server s;
  int peer = connectTo(s.listener->port());
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
  auto c = s.connection();
  s.readAll(c);
  c->cancel();
  // The second call must change nothing; the count of "cancelled" below has to stay at 1.
  c->cancel();
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("receive error") == 1; }));
  // Issued after the end, yet both operations must still complete, with an error. Their own event
  // names keep them apart from the receive that was pending at the cancel.
  c->receive(1, 10, [&](Connection::Bytes, bool, bool error) {
    s.log.add(error ? "late receive error" : "late receive");
  });
  c->send("x", [&](bool error) { s.log.add(error ? "late send error" : "late send"); });
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("late send error") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.log.count("cancelled"), 1u);
  EXPECT_EQ(s.log.count("failed"), 0u);
  EXPECT_EQ(s.log.count("late receive error"), 1u);
  EXPECT_EQ(s.log.count("receive error"), 1u);
  // The peer sees the connection closed.
  char b;
  // 0 is an orderly end of stream. A connection left open would make the read time out and return
  // -1.
  EXPECT_EQ(::read(peer, &b, 1), 0);
  ::close(peer);
}

TEST(NetConnection, PeerResetFailsTheConnectionOnce) {
  Server s;
  int peer = connectTo(s.listener->port());
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
  // Keeps a receive outstanding, so the reset has an operation to complete with an error.
  s.readAll(s.connection());
  linger l{1, 0};  // close with RST
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(peer);
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("failed") == 1; }));
  // The connection already ended as `failed`, so this cancel must not add `cancelled` as a second
  // terminal state.
  s.connection()->cancel();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.log.count("receive error"), 1u);
  EXPECT_EQ(s.log.count("cancelled"), 0u);
}

// cancel() from another thread while data arrives and sends complete: every operation still
// completes exactly once and exactly one terminal state is reported.
TEST(NetConnection, CancelRacingCompletionsKeepsExactlyOnce) {
  Server s;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int peer = connectTo(s.listener->port());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == size_t(round) + 1; }));
    // Each round adds one connection and the cancelled ones stay in the vector, so the round
    // number is the index. The event counts grow across rounds in the same way.
    auto c = s.connection(round);
    std::atomic<int> receives{0}, sends{0};
    std::atomic<int> receiveCompletions{0}, sendCompletions{0};
    std::function<void()> readLoop = [&] {
      // Counted before the call, so completions can never run ahead of the receives issued.
      ++receives;
      c->receive(1, 64, [&](Connection::Bytes, bool isComplete, bool error) {
        ++receiveCompletions;
        if (!isComplete && !error) readLoop();
      });
    };
    // Starts the loop on the queue, where its completions issue the later receives too.
    s.queue.sync(readLoop);
    for (int i = 0; i < 20; ++i) {
      ++sends;
      c->send("payload", [&](bool) { ++sendCompletions; });
    }
    std::thread writer([&] {
      // After the cancel the peer writes to a closed connection. MSG_NOSIGNAL turns the SIGPIPE
      // that would end the process into an error, which is expected and ignored.
      for (int i = 0; i < 50; ++i) (void)::send(peer, "data", 4, MSG_NOSIGNAL);
    });
    // Moves the cancel a little later each round, from 0 to 975 microseconds (39 * 25), so that it
    // meets the reads and writes at different stages.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
    c->cancel();
    writer.join();
    // The peer's socket is closed only after this wait, so its close cannot end the connection
    // before the cancel has been reported.
    ASSERT_TRUE(s.log.waitFor([&] {
      return s.log.count("cancelled") == size_t(round) + 1 && receiveCompletions == receives &&
             sendCompletions == sends;
    })) << "round "
        << round;
    ::close(peer);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.log.count("cancelled"), size_t(kRounds));
  EXPECT_EQ(s.log.count("failed"), 0u);
}

// An owner whose connections live on another queue than its listener starts them there.
TEST(NetConnection, StartsOnTheOwnersQueue) {
  SerialQueue listenerQueue("com.zentrolabs.eq.test.listen");
  SerialQueue ownerQueue("com.zentrolabs.eq.test.owner");
  Log log;
  std::shared_ptr<Connection> kept;
  auto listener = Listener::create(listenerQueue, {});
  listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
    c->setStateHandler([&](State st) {
      // Records which queue the handler ran on, so a state delivered on the listener's queue would
      // appear as "elsewhere".
      log.add(std::string(name(st)) + (ownerQueue.isCurrent() ? " on owner" : " elsewhere"));
    });
    kept = c;  // before start: the test reads it once ready is logged
    c->start(ownerQueue);
  });
  listener->start();
  int peer = connectTo(listener->port());
  ASSERT_TRUE(log.waitFor([&] { return log.count("ready on owner") == 1; }));
  ownerQueue.sync([&] {
    kept->receive(1, 100, [&](Connection::Bytes data, bool, bool) {
      log.addData(data);
      log.add(ownerQueue.isCurrent() ? "received on owner" : "received elsewhere");
    });
  });
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  ASSERT_TRUE(log.waitFor([&] { return log.count("received on owner") == 1; }));
  EXPECT_EQ(log.data(), "hi");
  // The empty block that follows runs after whatever the cancel posted, so "cancelled on owner" is
  // in the log before it is counted.
  ownerQueue.sync([&] { kept->cancel(); });
  ownerQueue.sync([] {});
  listenerQueue.sync([&] { listener->cancel(); });
  listenerQueue.sync([] {});
  EXPECT_EQ(log.count("cancelled on owner"), 1u);
  ::close(peer);
  // Each handle is dropped on the queue its object works on, while both queues and the log still
  // exist.
  ownerQueue.sync([&] { kept.reset(); });
  listenerQueue.sync([&] { listener.reset(); });
}

// The socket options, read back from the accepted socket (found among this process's
// descriptors by its local port and a peer).
TEST(NetConnection, AcceptedSocketsCarryTheTcpOptions) {
  struct Case {
    TcpOptions options;
    // Expected values, times in seconds. Idle time plus five probe intervals gives 20 s in both
    // cases: 5 + 5 * 3 and 10 + 5 * 2. DSCP occupies the upper six bits of the TOS byte, so EF,
    // 46, reads back as 46 << 2 = 0xB8.
    int idle, interval, tos, priority;
    const char* why;
  };
  const Case cases[] = {
      {{5, false}, 5, 3, 0, 0, "control: 5 s idle, 5 probes 3 s apart, dead after 20 s"},
      {{10, true}, 10, 2, 0xB8, 6, "audio: interactive voice as DSCP EF and priority 6"},
  };
  for (const auto& c : cases) {
    Server s(c.options);
    int peer = connectTo(s.listener->port());
    ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 1; }));
    int accepted = -1;
    // Linux lists the open descriptors here, each entry named by its number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_storage local{}, remote{};
      socklen_t ll = sizeof local, rl = sizeof remote;
      // Descriptors that are not sockets fail getsockname(). The listening socket has the same
      // local port as the accepted one but no peer, so getpeername() rules it out.
      if (fd == peer || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
        continue;
      }
      // The port sits in a different structure for each address family, and in network byte order
      // in both.
      uint16_t port = local.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      if (port == s.listener->port()) accepted = fd;
    }
    ASSERT_GE(accepted, 0) << c.why;
    auto opt = [&](int level, int name) {
      // Stays -1 if getsockopt() fails, which matches none of the expected values.
      int v = -1;
      socklen_t l = sizeof v;
      ::getsockopt(accepted, level, name, &v, &l);
      return v;
    };
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1) << c.why;
    EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1) << c.why;
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << c.why;
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), c.interval) << c.why;
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), TcpOptions::kKeepaliveProbes) << c.why;
    // In milliseconds, 20000 here. It covers what keep-alive does not: data sent but never
    // acknowledged, during which no idle probes go out.
    EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), TcpOptions::kDeadPeerSeconds * 1000) << c.why;
    EXPECT_EQ(opt(IPPROTO_IP, IP_TOS), c.tos) << c.why;
    EXPECT_EQ(opt(IPPROTO_IPV6, IPV6_TCLASS), c.tos) << c.why;
    EXPECT_EQ(opt(SOL_SOCKET, SO_PRIORITY), c.priority) << c.why;
    ::close(peer);
  }
}

TEST(NetConnection, IdentitiesAreUnique) {
  Server s;
  std::vector<int> peers;
  for (int i = 0; i < 8; ++i) peers.push_back(connectTo(s.listener->port()));
  ASSERT_TRUE(s.log.waitFor([&] { return s.log.count("ready") == 8; }));
  std::set<uint64_t> ids;
  // All eight connections are alive at once. The set merges equal ids, so one duplicate would
  // leave fewer than 8.
  for (int i = 0; i < 8; ++i) ids.insert(s.connection(i)->id());
  EXPECT_EQ(ids.size(), 8u);
  for (int p : peers) ::close(p);
}

// With descriptors exhausted the listener cannot accept; once some are free again it accepts the
// waiting peer. Runs in a child process, whose descriptor limit it lowers.
TEST(NetListener, ExhaustedDescriptorsDoNotStopTheListener) {
  // `ports` carries the listener's port from child to parent; `go` tells the child that the parent
  // has connected.
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked before this test creates a queue: threads do not survive a fork, so the child builds
  // its own queue and listener.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0 when the peer was accepted and the listener never failed, 2 otherwise; 1
    // holds until that is known.
    int status = 1;
    {
      SerialQueue q("com.zentrolabs.eq.test.nofile");
      auto listener = Listener::create(q, {});
      std::mutex m;
      std::condition_variable cv;
      std::shared_ptr<Connection> accepted;
      bool failed = false;
      listener->setStateHandler([&](Listener::State st) {
        std::lock_guard<std::mutex> g(m);
        failed = failed || st == Listener::State::failed;
      });
      listener->setNewConnectionHandler([&](std::shared_ptr<Connection> c) {
        c->start();
        c->send("ok", nullptr);
        std::lock_guard<std::mutex> g(m);
        accepted = std::move(c);
        cv.notify_all();
      });
      listener->start();
      uint16_t port = listener->port();
      (void)::write(ports[1], &port, sizeof port);
      // Fill every descriptor under a low limit.
      rlimit lim{64, 64};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      std::vector<int> filler;
      // dup() takes the lowest free number, so it fills the gaps up to 63 and then fails at the
      // limit of 64.
      for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
      char b;
      (void)::read(go[0], &b, 1);          // the parent has connected
      std::this_thread::sleep_for(300ms);  // several failed accepts
      for (int fd : filler) ::close(fd);
      std::unique_lock<std::mutex> g(m);
      bool ok = cv.wait_for(g, 3s, [&] { return accepted != nullptr; });
      status = ok && !failed ? 0 : 2;
      // Released before the sync below: a handler on the queue that wants `m` would otherwise
      // block while this thread waits for the queue.
      g.unlock();
      // Gives the queue time to write "ok" before the cancel.
      std::this_thread::sleep_for(100ms);
      q.sync([&] {
        if (accepted) accepted->cancel();
        listener->cancel();
        accepted.reset();
        listener.reset();
      });
    }
    ::_exit(status);
  }
  uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof port), ssize_t(sizeof port));
  // The port arrives before the child has used up its descriptors; this gives it time to do so.
  std::this_thread::sleep_for(100ms);
  int peer = connectTo(port);  // completes in the backlog although accept() fails
  ASSERT_GE(peer, 0);
  (void)::write(go[1], "g", 1);
  EXPECT_EQ(readExactly(peer, 2), "ok");
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a normal exit with 0 from a crash, where the status holds a signal instead.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(peer);
  for (int fd : {ports[0], ports[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace vornek::net
