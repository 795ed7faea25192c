#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_queue.h"
#include "video/latest_frame.h"

namespace vornek {
namespace net {
class Connection;
}

namespace video {

// Protection against clients that hold resources without making progress. The defaults let a
// slow TV on a good network through untouched: a 256 KiB piece in 30 s is 70 kbit/s.
struct ClientLimits {
  // A connection that has not sent a complete request head by then is closed.
  std::chrono::milliseconds requestHeadTimeout{10'000};
  // Connections not (yet) streaming; one more is closed at once.
  size_t maxRequestConnections = 32;
  // A connection with unfinished sends none of which completes for this long is closed: a file
  // client or a stream client that stopped reading.
  std::chrono::milliseconds sendStallTimeout{30'000};
};

// What the clients of one server share. `forget` drops the server's reference to a client that
// closed; it runs on the queue.
struct ClientHost {
  SerialQueue& queue;
  ClientLimits limits;
  std::function<void(uint64_t id)> forget;
};

// One accepted connection: it reads the request head and answers it, or hands its connection to
// a stream or file client, which then owns it.
//
// Everything runs on the host's queue. The server's client table owns the clients; completions
// and timers hold them weakly, so a client the server drops is gone at once (its connection
// cancelled with it) and none outlives the queue.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  using Bytes = std::vector<uint8_t>;
  HttpClient(std::shared_ptr<net::Connection> connection, std::shared_ptr<const ClientHost> host);
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  uint64_t id() const { return identity; }
  const std::shared_ptr<net::Connection>& connection() const { return socket; }
  // Stream clients do not count against the limit of request connections.
  virtual bool isStreaming() const { return false; }

  // Reads the request head and hands its text on; closes the connection instead when it breaks,
  // the head grows too large or does not arrive in time.
  void readHead(std::function<void(const std::string& head)> onHead);
  void sendAndClose(std::shared_ptr<const Bytes> bytes);
  void sendAndClose(std::string_view text);
  void close();

 protected:
  void sendTracked(std::shared_ptr<const Bytes> bytes, std::function<void(bool error)> then);
  // Writes made outside send() (sendfile) count for the stall watchdog like sends: begun, then
  // ended with or without progress.
  void writeBegan();
  void writeEnded(bool progressed);
  const ClientHost& host() const { return *shared; }

 private:
  void readMore(std::function<void(const std::string& head)> onHead);
  void armStallWatchdog();

  const std::shared_ptr<net::Connection> socket;
  const std::shared_ptr<const ClientHost> shared;
  const uint64_t identity;
  std::string buffer;
  size_t searched = 0;
  bool headDone = false;
  TaskHandle headTimer;
  // Writes begun and not yet ended; progress seen so far. The stall watchdog closes the
  // connection when writes are pending and none makes progress for a while.
  int pendingWrites = 0;
  uint64_t progress = 0;
  TaskHandle stallTimer;
};

// A Motion-JPEG client: the stream head, the newest frame at once, then each new frame, unless
// it still has kPartsInFlight parts unsent (a slow client misses frames, it does not queue them).
class StreamClient : public HttpClient {
 public:
  static constexpr int kPartsInFlight = 2;
  using HttpClient::HttpClient;
  bool isStreaming() const override { return true; }
  void start(const LatestFrame& frames);
  void offer(const LatestFrame::Encoded& frame);

 private:
  void sendPart(const LatestFrame::Encoded& frame);
  void watch();
  int partsInFlight = 0;
};

// A file body (after its response head) sent with sendfile(2) straight from the page cache:
// `length` bytes from `first`. Owns the descriptor.
class FileClient : public HttpClient {
 public:
  FileClient(std::shared_ptr<net::Connection> connection, std::shared_ptr<const ClientHost> host,
             int fd, uint64_t first, uint64_t length);
  ~FileClient() override;
  void start(std::string_view head);

 private:
  enum class Turn { blocked, yielded, failed };
  void awaitWritable(bool hadRoom);
  // Writes until the socket is full, the body is sent or this turn's share is used up.
  Turn writeSome(int socketFd, uint64_t& written);
  const int fd;
  uint64_t offset;
  uint64_t remaining;
  bool copying = false;  // sendfile is not supported for this file: read and write
};

}  // namespace video
}  // namespace vornek
