#include "video/http_client.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "net/connection.h"
#include "video/http_request.h"

namespace vornek::video {

namespace {

constexpr size_t kStreamWatchBytes = 256;
// One client's share of a turn on the queue: others' writes interleave with a long file's.
constexpr uint64_t kFileTurnBytes = 8u << 20;
// One sendfile call's most, as nginx's sendfile_max_chunk: the socket's lock is not held for
// the whole turn, so the receiving side of a loopback or fast link keeps draining meanwhile.
constexpr uint64_t kSendfileCallBytes = 2u << 20;
// The read+write fallback's piece.
constexpr size_t kCopyPieceBytes = 262144;

std::shared_ptr<const HttpClient::Bytes> bytesOf(std::string_view text) {
  return std::make_shared<const HttpClient::Bytes>(text.begin(), text.end());
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that is gone raises SIGPIPE, which would end the
// program. The signal is blocked on the HTTP queue's thread from its first file write on (every
// other write there passes MSG_NOSIGNAL), once rather than around each turn, and one raised is
// taken back at once.
void blockPipeSignalOnThisThread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  blocked = true;
}

void takeBackPipeSignal() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  timespec now{};
  sigtimedwait(&pipeSignal, nullptr, &now);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Any request

HttpClient::HttpClient(std::shared_ptr<net::Connection> connection,
                       std::shared_ptr<const ClientHost> host)
    : socket(std::move(connection)), shared(std::move(host)), identity(socket->id()) {}

HttpClient::~HttpClient() {
  headTimer.cancel();
  stallTimer.cancel();
}

void HttpClient::readHead(std::function<void(const std::string& head)> onHead) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  headTimer = shared->queue.postAfter(shared->limits.requestHeadTimeout, [weak] {
    auto self = weak.lock();
    if (self && !self->headDone) self->close();
  });
  readMore(std::move(onHead));
}

void HttpClient::readMore(std::function<void(const std::string& head)> onHead) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  socket->receive(1, kRequestReceiveBytes,
                  [weak, onHead = std::move(onHead)](Bytes data, bool isComplete, bool error) {
                    auto self = weak.lock();
                    if (!self) return;
                    self->buffer.append(data.begin(), data.end());
                    auto scan = scanRequestHead(self->buffer, self->searched);
                    self->searched = self->buffer.size();
                    if (scan.status == HeadScan::Status::complete) {
                      self->headDone = true;
                      self->headTimer.cancel();
                      std::string head = self->buffer.substr(0, scan.headLength);
                      self->buffer.clear();
                      self->buffer.shrink_to_fit();
                      return onHead(head);
                    }
                    if (isComplete || error || scan.status == HeadScan::Status::tooLarge) {
                      return self->close();
                    }
                    self->readMore(onHead);
                  });
}

void HttpClient::close() {
  auto self = shared_from_this();  // the server's table may hold the last reference
  headTimer.cancel();
  stallTimer.cancel();
  shared->forget(identity);
  socket->cancel();
}

void HttpClient::sendTracked(std::shared_ptr<const Bytes> bytes,
                             std::function<void(bool error)> then) {
  writeBegan();
  std::weak_ptr<HttpClient> weak = weak_from_this();
  socket->send(std::move(bytes), [weak, then = std::move(then)](bool error) {
    auto self = weak.lock();
    if (!self) return;
    self->writeEnded(true);
    if (then) then(error);
  });
}

void HttpClient::sendAndClose(std::shared_ptr<const Bytes> bytes) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  sendTracked(std::move(bytes), [weak](bool) {
    if (auto self = weak.lock()) self->close();
  });
}

void HttpClient::sendAndClose(std::string_view text) { sendAndClose(bytesOf(text)); }

void HttpClient::writeBegan() {
  ++pendingWrites;
  armStallWatchdog();
}

void HttpClient::writeEnded(bool progressed) {
  pendingWrites = std::max(0, pendingWrites - 1);
  if (progressed) ++progress;
}

void HttpClient::armStallWatchdog() {
  if (stallTimer && !stallTimer.cancelled()) return;
  std::weak_ptr<HttpClient> weak = weak_from_this();
  const uint64_t seen = progress;
  stallTimer = shared->queue.postAfter(shared->limits.sendStallTimeout, [weak, seen] {
    auto self = weak.lock();
    if (!self) return;
    self->stallTimer.cancel();
    if (self->pendingWrites == 0) return;
    if (self->progress == seen) return self->close();  // no progress at all
    self->armStallWatchdog();
  });
}

// ---------------------------------------------------------------------------------------------
// Motion-JPEG

void StreamClient::start(const LatestFrame& frames) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  sendTracked(bytesOf(responses::kStreamHead), [weak, &frames](bool error) {
    auto self = std::static_pointer_cast<StreamClient>(weak.lock());
    if (!self) return;
    if (error) return self->close();
    // The first part goes out whatever is in flight: a new TV shows a picture at once.
    if (auto frame = frames.get()) self->sendPart(frame);
    self->watch();
  });
}

void StreamClient::offer(const LatestFrame::Encoded& frame) {
  if (connection()->state() != net::Connection::State::ready) return;
  if (partsInFlight >= kPartsInFlight) return;  // this one misses the frame
  sendPart(frame);
}

void StreamClient::sendPart(const LatestFrame::Encoded& frame) {
  ++partsInFlight;
  std::weak_ptr<HttpClient> weak = weak_from_this();
  sendTracked(frame.part, [weak](bool error) {
    auto self = std::static_pointer_cast<StreamClient>(weak.lock());
    if (!self) return;
    self->partsInFlight = std::max(0, self->partsInFlight - 1);
    if (error) self->close();
  });
}

void StreamClient::watch() {
  // The client sends nothing more; reading only learns when it goes away.
  std::weak_ptr<HttpClient> weak = weak_from_this();
  connection()->receive(1, kStreamWatchBytes, [weak](Bytes, bool isComplete, bool error) {
    auto self = std::static_pointer_cast<StreamClient>(weak.lock());
    if (!self) return;
    if (isComplete || error) return self->close();
    self->watch();
  });
}

// ---------------------------------------------------------------------------------------------
// Files

FileClient::FileClient(std::shared_ptr<net::Connection> connection,
                       std::shared_ptr<const ClientHost> host, int file, uint64_t first,
                       uint64_t length)
    : HttpClient(std::move(connection), std::move(host)),
      fd(file),
      offset(first),
      remaining(length) {}

FileClient::~FileClient() { ::close(fd); }

void FileClient::start(std::string_view head) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  sendTracked(bytesOf(head), [weak](bool error) {
    auto self = std::static_pointer_cast<FileClient>(weak.lock());
    if (!self) return;
    if (error) return self->close();
    // The kernel took the head, so there is room: a wait would see no change to writable.
    self->awaitWritable(true);
  });
}

void FileClient::awaitWritable(bool hadRoom) {
  writeBegan();
  std::weak_ptr<HttpClient> weak = weak_from_this();
  connection()->whenWritable(
      [weak](int socketFd, bool error) {
        auto self = std::static_pointer_cast<FileClient>(weak.lock());
        if (!self) return;
        uint64_t written = 0;
        const Turn turn = error ? Turn::failed : self->writeSome(socketFd, written);
        self->writeEnded(written > 0);
        // A file that shrank or broke ends the connection: the client sees a short body.
        if (turn == Turn::failed || self->remaining == 0) return self->close();
        self->awaitWritable(turn == Turn::yielded);
      },
      hadRoom);
}

FileClient::Turn FileClient::writeSome(int socketFd, uint64_t& written) {
  blockPipeSignalOnThisThread();
  uint64_t budget = std::min(remaining, kFileTurnBytes);
  std::vector<char> piece;
  while (budget > 0) {
    ssize_t n;
    if (!copying) {
      auto at = static_cast<off_t>(offset);
      n = ::sendfile(socketFd, fd, &at, static_cast<size_t>(std::min(budget, kSendfileCallBytes)));
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        copying = true;  // a file system without sendfile support
        continue;
      }
    } else {
      if (piece.empty()) piece.resize(kCopyPieceBytes);
      const auto want = static_cast<size_t>(std::min<uint64_t>(budget, piece.size()));
      ssize_t got;
      do {
        got = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return Turn::failed;
      // What the socket does not take now is read again next turn, from the same offset.
      n = ::send(socketFd, piece.data(), static_cast<size_t>(got), MSG_NOSIGNAL);
    }
    if (n > 0) {
      const auto sent = static_cast<uint64_t>(n);
      offset += sent;
      remaining -= sent;
      budget -= sent;
      written += sent;
      continue;
    }
    if (n == 0) return Turn::failed;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Turn::blocked;
    if (errno == EPIPE) takeBackPipeSignal();
    return Turn::failed;
  }
  return Turn::yielded;
}

}  // namespace vornek::video
