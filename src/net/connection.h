#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vornek {

class SerialQueue;

namespace net {

// TCP settings shared by a listener and the connections it accepts.
struct TcpOptions {
  // Seconds without traffic before the first keep-alive probe. The interval and count of the
  // probes follow from it so that a peer that vanished without a word (a TV unplugged, Wi-Fi
  // gone) is given up kDeadPeerSeconds after its last sign of life.
  int keepaliveIdleSeconds = 5;
  // Interactive voice: DSCP EF in IP_TOS / IPV6_TCLASS and SO_PRIORITY 6, for the audio stream.
  bool interactiveVoice = false;
  // SO_SNDBUF in bytes (the kernel doubles it); 0 keeps the kernel's autotuning, which lets a
  // socket to a peer that stopped reading absorb megabytes. A paced stream sets it so that its
  // own queue, not the kernel's, decides what a slow peer misses.
  int sendBufferBytes = 0;

  static constexpr int kDeadPeerSeconds = 20;
  static constexpr int kKeepaliveProbes = 5;
};

// One TCP connection bound to its owner's serial queue.
//
// Contract (what the companion and video servers rely on):
// - Every handler and completion runs on the connection's queue, never inline inside the call
//   that caused it.
// - The state handler sees `ready` at most once, then at most one terminal state: `failed` (the
//   stack broke the connection) or `cancelled` (after cancel()), never both.
// - Each receive completes exactly once, with 1 to `maximumLength` bytes, or none; `isComplete`
//   means the peer has finished sending; `error` means the connection is broken or cancelled.
//   Receives issued before `ready` wait for it.
// - Sends leave in call order, one write in flight; each completion runs exactly once, when the
//   kernel has taken all the bytes or the connection failed or was cancelled.
// - A connection ends only through cancel() (or a failure); a send never closes it.
//
// Thread safety: every method may be called from any thread; the work happens on the queue. A
// connection must not outlive its queue; dropping the last handle cancels it.
class Connection {
 public:
  enum class State { setup, ready, failed, cancelled };
  using Bytes = std::vector<uint8_t>;
  using StateHandler = std::function<void(State)>;
  using ReceiveCompletion = std::function<void(Bytes data, bool isComplete, bool error)>;
  using SendCompletion = std::function<void(bool error)>;

  // An outgoing connection to host:port (numeric address or name), for clients and tests.
  // It becomes ready once connected, or fails.
  static std::shared_ptr<Connection> connect(SerialQueue& queue, std::string host, uint16_t port,
                                             TcpOptions options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Unique for the life of the process: two connections never share one, so it keys maps.
  uint64_t id() const { return identity; }

  // Set before start().
  void setStateHandler(StateHandler handler);
  // Starts the connection on the queue it was created on (accepted connections: the listener's).
  void start();
  // Starts it on another queue; handlers then run there. Only before the first start.
  void start(SerialQueue& queue);
  // Last state reported to the state handler (readable from any thread).
  State state() const;

  void receive(size_t minimumIncompleteLength, size_t maximumLength, ReceiveCompletion completion);
  // The same bytes may be handed to many connections without a copy.
  void send(std::shared_ptr<const Bytes> content, SendCompletion completion);
  void send(std::string_view content, SendCompletion completion);
  // For a caller that writes to the socket itself (sendfile(2) of a file's pages): waits until
  // the socket can take more bytes and hands over its descriptor, which is non-blocking and may
  // be written to during the completion only, and only while no send() is unfinished. The
  // completion runs exactly once; with -1 and `error` when the connection failed or was
  // cancelled. The socket signals only a change to writable: a caller that stopped with room
  // left (to let other work on the queue go first) says so with `hadRoom`, and the completion
  // is posted at once instead.
  using WritableCompletion = std::function<void(int fd, bool error)>;
  void whenWritable(WritableCompletion completion, bool hadRoom = false);
  void cancel();

  // Peer's address as text ("::ffff:127.0.0.1"); empty when not connected.
  std::string remoteAddress() const;

  struct Impl;

 private:
  friend struct Impl;
  explicit Connection(std::shared_ptr<Impl> impl);
  const uint64_t identity;
  const std::shared_ptr<Impl> impl;
};

}  // namespace net
}  // namespace vornek
