#include "video/video_stream_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "net/computer_name.h"
#include "net/connection.h"
#include "net/dns_sd.h"
#include "net/listener.h"
#include "video/byte_range.h"
#include "video/http_request.h"
#include "video/local_address.h"
#include "video/video_text.h"

namespace vornek {

using Bytes = std::vector<uint8_t>;
using net::Connection;

namespace {

constexpr size_t kStreamClientLimit = 4;
constexpr int kStreamPartsInFlight = 2;
constexpr size_t kFilePieceBytes = 262144;
constexpr size_t kStreamWatchBytes = 256;

std::shared_ptr<const Bytes> bytesOf(std::string_view text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// A regular file's open descriptor and size, or nothing. Opened without blocking so a FIFO or a
// device put in place of the file cannot hang the HTTP queue; anything but a regular file is
// refused.
struct OpenedFile {
  int fd = -1;
  uint64_t size = 0;
};
std::optional<OpenedFile> openRegularFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return OpenedFile{fd, static_cast<uint64_t>(st.st_size)};
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// One accepted connection, from its first byte to its cancellation. httpQueue only.
struct VideoStreamServer::Client {
  enum class Phase { readingHead, answering, streaming };
  std::shared_ptr<Connection> connection;
  Phase phase = Phase::readingHead;
  std::string buffer;
  size_t searched = 0;
  TaskHandle headTimer;
  // Sends handed to the connection and not yet completed; completions seen so far. The stall
  // watchdog closes the connection when sends are pending and none completes for a while.
  int pendingSends = 0;
  uint64_t completedSends = 0;
  TaskHandle stallTimer;
  // Stream parts in flight (part of pendingSends).
  int partsInFlight = 0;
  // File body state.
  int fileFd = -1;
  uint64_t fileRemaining = 0;

  ~Client() {
    headTimer.cancel();
    stallTimer.cancel();
    if (fileFd >= 0) ::close(fileFd);
  }
};

std::shared_ptr<VideoStreamServer> VideoStreamServer::create(
    MainLoop& mainLoop, std::shared_ptr<video::WindowSource> source, Options options) {
  return std::shared_ptr<VideoStreamServer>(
      new VideoStreamServer(mainLoop, std::move(source), std::move(options)));
}

VideoStreamServer::VideoStreamServer(MainLoop& loop, std::shared_ptr<video::WindowSource> src,
                                     Options opts)
    : httpQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.http")),
      encodeQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.encode")),
      captureQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.capture")),
      mainLoop(loop),
      source(std::move(src)),
      options(std::move(opts)),
      token(video::makeAccessToken().value_or("")) {}

VideoStreamServer::~VideoStreamServer() {
  // The capture's callbacks hold us weakly; stop it before the fields go.
  std::unique_ptr<video::CaptureStream> stream;
  {
    std::lock_guard<std::mutex> g(stateLock);
    stream = std::move(scStream);
  }
  if (stream) stream->stop();
  stream.reset();
  if (listener) listener->cancel();
  for (auto& [id, client] : clients) client->connection->cancel();
  clients.clear();
  listener.reset();
  // A task that held the last reference runs this on one of our own queues, which cannot join
  // itself: that queue is handed to a thread of its own to wind down.
  for (auto* q : {&httpQueue, &encodeQueue, &captureQueue}) {
    if ((*q)->isCurrent()) std::thread([doomed = std::move(*q)] {}).detach();
  }
}

void VideoStreamServer::setOnStatusChange(std::function<void(const Status&)> callback) {
  onStatusChange = std::move(callback);
}

uint16_t VideoStreamServer::boundPortForTesting() const {
  std::lock_guard<std::mutex> g(stateLock);
  return boundPort;
}

// ---------------------------------------------------------------------------------------------
// Status

VideoStreamServer::Status VideoStreamServer::currentStatus() const {
  Status s;
  std::optional<std::filesystem::path> file;
  std::string preferred;
  {
    std::lock_guard<std::mutex> g(stateLock);
    s.port = boundPort;
    file = manualFileURL ? manualFileURL : autoMusicFileURL;
    s.fileVersion = fileVersionCounter;
    s.isCapturing = isCapturingFlag;
    s.desktopChoosesWindow = source->desktopChoosesWindow();
    preferred = preferredSource;
    s.activeWindowId = activeWindowId;
    s.activeWindowTitle = activeWindowTitle;
    s.availableWindows = availableWindows;
    s.error = captureError;
  }
  if (preferred == "window" && s.isCapturing) {
    s.mode = "window";
  } else if (!file) {
    s.mode = s.isCapturing ? "window" : "none";
  } else {
    s.mode = "file";
  }
  auto host = options.localAddress ? options.localAddress() : video::localIPv4Address();
  s.host = host.value_or("127.0.0.1");
  if (file) s.fileName = video::repairUtf8(file->filename().string());
  s.token = token;
  return s;
}

void VideoStreamServer::notifyStatus() {
  Status status = currentStatus();
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  mainLoop.post([weak, status = std::move(status)] {
    auto self = weak.lock();
    if (self && self->onStatusChange) self->onStatusChange(status);
  });
}

// ---------------------------------------------------------------------------------------------
// Files

void VideoStreamServer::setManualFile(std::optional<std::filesystem::path> file) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    manualFileURL = file;
    ++fileVersionCounter;
    if (file) {
      preferredSource = "file";
      captureError.reset();
    }
  }
  if (file) {
    stopCapture();  // reports status once the capture has stopped
  } else {
    notifyStatus();
  }
}

void VideoStreamServer::setAutoMusicFile(std::optional<std::string> path) {
  std::optional<std::filesystem::path> location;
  if (path && !path->empty() && isRegularFile(*path)) location = std::filesystem::path(*path);
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (location == autoMusicFileURL) return;
    autoMusicFileURL = location;
    if (!manualFileURL) ++fileVersionCounter;
  }
  notifyStatus();
}

// ---------------------------------------------------------------------------------------------
// Capture

void VideoStreamServer::refreshWindows(std::function<void(std::vector<WindowOption>)> completion) {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  captureQueue->post([weak, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<WindowOption> list;
    if (auto windows = self->source->shareableWindows()) {
      list = video::listCapturableWindows(*windows);
      std::lock_guard<std::mutex> g(self->stateLock);
      self->availableWindows = list;
      self->captureError.reset();
    } else {
      std::lock_guard<std::mutex> g(self->stateLock);
      self->captureError = std::string(video::kCaptureUnavailableMessage);
    }
    self->notifyStatus();
    if (completion) {
      self->mainLoop.post([weak, completion, list = std::move(list)] {
        if (weak.lock()) completion(list);
      });
    }
  });
}

void VideoStreamServer::cycleWindow() {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  captureQueue->post([weak] {
    if (auto self = weak.lock()) self->cycleWindowInternal();
  });
}

void VideoStreamServer::startCapture(std::optional<uint32_t> windowId) {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  captureQueue->post([weak, windowId] {
    if (auto self = weak.lock()) self->startCaptureInternal(windowId);
  });
}

void VideoStreamServer::chooseWindow() {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  captureQueue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stopCaptureInternal();
    self->source->forgetChoice();
    self->startCaptureInternal(std::nullopt);
  });
}

void VideoStreamServer::stopCapture() {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  captureQueue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->stopCaptureInternal();
    self->notifyStatus();
  });
}

void VideoStreamServer::setSource(const std::string& requested, std::optional<uint32_t> windowId) {
  const std::string chosen = (requested == "window" || requested == "file") ? requested : "auto";
  bool fileAvailable;
  {
    std::lock_guard<std::mutex> g(stateLock);
    preferredSource = chosen;
    if (windowId) activeWindowId = windowId;
    fileAvailable = manualFileURL || autoMusicFileURL;
    if (chosen != "window") captureError.reset();
  }
  if (chosen == "window") {
    // With no id the capture takes the active window, read when it runs.
    startCapture(windowId);
  } else if (chosen == "file" || fileAvailable) {
    stopCapture();
  } else {
    notifyStatus();
  }
}

void VideoStreamServer::stopCaptureInternal() {
  std::unique_ptr<video::CaptureStream> old;
  {
    std::lock_guard<std::mutex> g(stateLock);
    old = std::move(scStream);
    isCapturingFlag = false;
    latestJpeg.reset();
    ++captureGeneration;
  }
  if (old) old->stop();
}

void VideoStreamServer::startCaptureInternal(std::optional<uint32_t> windowId) {
  stopCaptureInternal();
  auto windows = source->shareableWindows();
  if (!windows) {
    std::lock_guard<std::mutex> g(stateLock);
    isCapturingFlag = false;
    captureError = std::string(video::kCaptureUnavailableMessage);
  }
  if (!windows) return notifyStatus();
  auto list = video::listCapturableWindows(*windows);
  std::optional<uint32_t> idToUse;
  {
    std::lock_guard<std::mutex> g(stateLock);
    availableWindows = list;
    idToUse = windowId ? windowId : activeWindowId;
  }
  auto window = video::pickCaptureWindow(idToUse, list, *windows);
  if (!window) {
    {
      std::lock_guard<std::mutex> g(stateLock);
      isCapturingFlag = false;
      captureError = std::string(video::kNoWindowMessage);
    }
    return notifyStatus();
  }
  auto size = video::captureSize(window->width, window->height);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(stateLock);
    generation = ++captureGeneration;
  }
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  video::WindowSource::Callbacks callbacks;
  callbacks.onFrame = [weak, generation](video::Frame frame) {
    if (auto self = weak.lock()) self->acceptFrame(generation, std::move(frame));
  };
  callbacks.onStopped = [weak, generation](const std::string& description) {
    auto self = weak.lock();
    if (!self) return;
    self->captureQueue->post([weak, generation, description] {
      if (auto me = weak.lock()) me->captureStoppedBySystem(generation, description);
    });
  };
  std::string appLabel = video::repairUtf8(window->appName.value_or("Window"));
  callbacks.onWindowChange = [weak, generation, number = window->number, appLabel] {
    auto self = weak.lock();
    if (!self) return;
    self->captureQueue->post([weak, generation, number, appLabel] {
      if (auto me = weak.lock()) me->captureWindowChanged(generation, number, appLabel);
    });
  };
  auto stream = source->startCapture(window->number, {size.width, size.height, 24}, callbacks);
  if (!stream) {
    {
      std::lock_guard<std::mutex> g(stateLock);
      isCapturingFlag = false;
      captureError = std::string(video::kCaptureUnavailableMessage);
    }
    return notifyStatus();
  }
  std::string label = appLabel;
  std::string title = video::trimWhitespace(
      video::repairUtf8(source->currentTitle(window->number).value_or(window->title.value_or(""))));
  if (!title.empty()) label += " — " + title;
  {
    std::lock_guard<std::mutex> g(stateLock);
    scStream = std::move(stream);
    isCapturingFlag = true;
    preferredSource = "window";
    activeWindowId = window->number;
    activeWindowTitle = video::firstCharacters(label, 90);
    captureError.reset();
  }
  notifyStatus();
}

void VideoStreamServer::cycleWindowInternal() {
  auto windows = source->shareableWindows();
  if (!windows) return startCaptureInternal(std::nullopt);
  auto list = video::listCapturableWindows(*windows);
  if (list.empty()) return startCaptureInternal(std::nullopt);
  std::optional<uint32_t> active;
  {
    std::lock_guard<std::mutex> g(stateLock);
    availableWindows = list;
    active = activeWindowId;
  }
  startCaptureInternal(video::nextWindowForCycle(active, list));
}

void VideoStreamServer::captureStoppedBySystem(uint64_t generation,
                                               const std::string& description) {
  std::unique_ptr<video::CaptureStream> ended;
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (generation == captureGeneration && scStream) {
      ended = std::move(scStream);
      isCapturingFlag = false;
      ++captureGeneration;
      captureError = video::captureStoppedMessage(video::repairUtf8(description));
    }
  }
  if (ended) ended->stop();
  notifyStatus();
}

void VideoStreamServer::captureWindowChanged(uint64_t generation, uint32_t number,
                                             const std::string& appLabel) {
  // The portal learns the window's title and size only once the user has chosen it: the list
  // and the label show them from now on.
  auto windows = source->shareableWindows();
  std::string title =
      video::trimWhitespace(video::repairUtf8(source->currentTitle(number).value_or("")));
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (generation != captureGeneration || !scStream) return;
    if (windows) availableWindows = video::listCapturableWindows(*windows);
    activeWindowTitle =
        video::firstCharacters(title.empty() ? appLabel : appLabel + " — " + title, 90);
  }
  notifyStatus();
}

// ---------------------------------------------------------------------------------------------
// Encoding

void VideoStreamServer::encodeFrame(video::Frame frame) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> g(stateLock);
    generation = captureGeneration;
  }
  acceptFrame(generation, std::move(frame));
}

void VideoStreamServer::acceptFrame(uint64_t generation, video::Frame frame) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (generation != captureGeneration || isEncodingFrame) return;  // fresher frames follow
    isEncodingFrame = true;
  }
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  encodeQueue->post([weak, generation, frame = std::move(frame)] {
    auto self = weak.lock();
    if (!self) return;
    auto jpeg = self->encoder.encode(frame);
    std::shared_ptr<const std::string> shared;
    {
      std::lock_guard<std::mutex> g(self->stateLock);
      // A capture stopped meanwhile keeps no frame of its own.
      if (jpeg && generation == self->captureGeneration) {
        shared = std::make_shared<const std::string>(std::move(*jpeg));
        self->latestJpeg = shared;
      }
      self->isEncodingFrame = false;
    }
    if (!shared) return;
    self->httpQueue->post([weak, shared] {
      if (auto me = weak.lock()) me->broadcastFrame(shared);
    });
  });
}

std::shared_ptr<const std::string> VideoStreamServer::latestFrame() const {
  std::lock_guard<std::mutex> g(stateLock);
  return latestJpeg;
}

void VideoStreamServer::drainForTesting() {
  captureQueue->sync([] {});
  encodeQueue->sync([] {});
  httpQueue->sync([] {});
}

size_t VideoStreamServer::streamClientCountForTesting() {
  size_t n = 0;
  httpQueue->sync([&] {
    for (auto& [id, c] : clients) n += c->phase == Client::Phase::streaming;
  });
  return n;
}

// ---------------------------------------------------------------------------------------------
// Listener and connections

void VideoStreamServer::start() {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  httpQueue->post([weak] {
    if (auto self = weak.lock()) self->startListening();
  });
}

void VideoStreamServer::startListening() {
  if (listener || token.empty()) return;
  net::Listener::Parameters parameters;
  parameters.tcp.keepaliveIdleSeconds = 10;
  if (options.advertise) {
    parameters.service = net::Listener::Service{
        net::dnsSdInstanceName("VORNEK EQ Video (", net::computerNameForServices(), ")"),
        "_vornek-eq-video._tcp"};
  }
  auto created = net::Listener::create(*httpQueue, std::move(parameters));
  if (!created) return;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  std::weak_ptr<net::Listener> weakListener = created;
  created->setStateHandler([weak, weakListener](net::Listener::State state) {
    auto self = weak.lock();
    auto l = weakListener.lock();
    if (!self || !l || l != self->listener) return;
    if (state == net::Listener::State::ready) {
      {
        std::lock_guard<std::mutex> g(self->stateLock);
        self->boundPort = l->port();
      }
      self->notifyStatus();
    } else if (state == net::Listener::State::failed) {
      l->cancel();
      self->listener.reset();
    }
  });
  created->setNewConnectionHandler([weak](std::shared_ptr<Connection> connection) {
    if (auto self = weak.lock()) self->accept(std::move(connection));
  });
  listener = created;
  created->start();
}

void VideoStreamServer::stop() {
  captureQueue->sync([this] {
    stopCaptureInternal();
    notifyStatus();
  });
  httpQueue->sync([this] {
    if (listener) listener->cancel();
    listener.reset();
    auto all = std::move(clients);
    clients.clear();
    for (auto& [id, client] : all) client->connection->cancel();
    std::lock_guard<std::mutex> g(stateLock);
    boundPort = 0;
  });
}

size_t VideoStreamServer::requestConnectionCount() const {
  size_t n = 0;
  for (const auto& [id, c] : clients) n += c->phase != Client::Phase::streaming;
  return n;
}

void VideoStreamServer::accept(std::shared_ptr<Connection> connection) {
  if (requestConnectionCount() >= options.limits.maxRequestConnections) {
    // Refused before a byte is read: idle or slow connections cannot crowd out the TV.
    connection->cancel();
    return;
  }
  const uint64_t id = connection->id();
  auto client = std::make_shared<Client>();
  client->connection = connection;
  clients[id] = client;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  connection->setStateHandler([weak, id](Connection::State state) {
    if (auto self = weak.lock()) self->connectionStateChanged(id, static_cast<int>(state));
  });
  client->headTimer = httpQueue->postAfter(options.limits.requestHeadTimeout, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    auto it = self->clients.find(id);
    if (it != self->clients.end() && it->second->phase == Client::Phase::readingHead) {
      self->closeClient(id);
    }
  });
  connection->start();
}

void VideoStreamServer::connectionStateChanged(uint64_t id, int state) {
  switch (static_cast<Connection::State>(state)) {
    case Connection::State::ready:
      readRequestHead(id);
      break;
    case Connection::State::failed:
    case Connection::State::cancelled:
      removeClient(id);
      break;
    default:
      break;
  }
}

void VideoStreamServer::removeClient(uint64_t id) { clients.erase(id); }

void VideoStreamServer::closeClient(uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  auto client = it->second;
  clients.erase(it);
  client->connection->cancel();
}

void VideoStreamServer::readRequestHead(uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  it->second->connection->receive(
      1, video::kRequestReceiveBytes, [weak, id](Bytes data, bool isComplete, bool error) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->clients.find(id);
        if (found == self->clients.end()) return;
        Client& c = *found->second;
        c.buffer.append(data.begin(), data.end());
        auto scan = video::scanRequestHead(c.buffer, c.searched);
        c.searched = c.buffer.size();
        if (scan.status == video::HeadScan::Status::complete) {
          c.phase = Client::Phase::answering;
          c.headTimer.cancel();
          std::string head = c.buffer.substr(0, scan.headLength);
          c.buffer.clear();
          c.buffer.shrink_to_fit();
          self->handleRequest(id, head);
          return;
        }
        if (isComplete || error || scan.status == video::HeadScan::Status::tooLarge) {
          self->closeClient(id);
          return;
        }
        self->readRequestHead(id);
      });
}

void VideoStreamServer::handleRequest(uint64_t id, const std::string& head) {
  auto request = video::parseRequestHead(head);
  if (!request) return closeClient(id);
  if (request->method != "GET" && request->method != "HEAD") {
    return sendAndClose(id, bytesOf(video::responses::kMethodNotAllowed));
  }
  if (!video::tokenMatches(video::queryValue("t", request->target), token)) {
    return sendAndClose(id, bytesOf(video::responses::kForbidden));
  }
  const bool headOnly = request->method == "HEAD";
  if (request->path == "/live.mjpg") return serveStream(id, headOnly);
  if (request->path == "/frame.jpg") return serveFrame(id, headOnly);
  if (request->path == "/file") {
    std::optional<std::string> range;
    if (auto r = request->headers.find("range"); r != request->headers.end()) range = r->second;
    return serveFile(id, headOnly, std::move(range));
  }
  sendAndClose(id, bytesOf(video::responses::kNotFound));
}

void VideoStreamServer::sendTracked(uint64_t id, std::shared_ptr<const Bytes> bytes,
                                    std::function<void(bool error)> then) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  Client& c = *it->second;
  ++c.pendingSends;
  armStallWatchdog(id);
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  c.connection->send(std::move(bytes), [weak, id, then = std::move(then)](bool error) {
    auto self = weak.lock();
    if (!self) return;
    if (auto found = self->clients.find(id); found != self->clients.end()) {
      Client& client = *found->second;
      client.pendingSends = std::max(0, client.pendingSends - 1);
      ++client.completedSends;
    }
    if (then) then(error);
  });
}

void VideoStreamServer::armStallWatchdog(uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  Client& c = *it->second;
  if (c.stallTimer && !c.stallTimer.cancelled()) return;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  const uint64_t seen = c.completedSends;
  c.stallTimer = httpQueue->postAfter(options.limits.sendStallTimeout, [weak, id, seen] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->clients.find(id);
    if (found == self->clients.end()) return;
    Client& client = *found->second;
    client.stallTimer.cancel();
    if (client.pendingSends == 0) return;
    if (client.completedSends == seen) return self->closeClient(id);  // no progress at all
    self->armStallWatchdog(id);
  });
}

void VideoStreamServer::sendAndClose(uint64_t id, std::shared_ptr<const Bytes> bytes) {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  sendTracked(id, std::move(bytes), [weak, id](bool) {
    if (auto self = weak.lock()) self->closeClient(id);
  });
}

void VideoStreamServer::serveFrame(uint64_t id, bool headOnly) {
  std::shared_ptr<const std::string> jpeg;
  {
    std::lock_guard<std::mutex> g(stateLock);
    jpeg = latestJpeg;
  }
  if (!jpeg) return sendAndClose(id, bytesOf(video::responses::kNoContent));
  std::string head = video::frameResponseHead(jpeg->size());
  auto bytes = std::make_shared<Bytes>(head.begin(), head.end());
  if (!headOnly) bytes->insert(bytes->end(), jpeg->begin(), jpeg->end());
  sendAndClose(id, std::move(bytes));
}

void VideoStreamServer::serveStream(uint64_t id, bool headOnly) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  if (headOnly) return sendAndClose(id, bytesOf(video::responses::kStreamHead));
  size_t streaming = clients.size() - requestConnectionCount();
  if (streaming >= kStreamClientLimit) {
    return sendAndClose(id, bytesOf(video::responses::kServiceUnavailable));
  }
  it->second->phase = Client::Phase::streaming;
  it->second->partsInFlight = 0;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  sendTracked(id, bytesOf(video::responses::kStreamHead), [weak, id](bool error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->closeClient(id);
    auto found = self->clients.find(id);
    if (found == self->clients.end()) return;
    std::shared_ptr<const std::string> jpeg;
    {
      std::lock_guard<std::mutex> g(self->stateLock);
      jpeg = self->latestJpeg;
    }
    if (jpeg) {
      // The first part goes out whatever is in flight: a new TV shows a picture at once.
      std::string part = video::streamPart(*jpeg);
      ++found->second->partsInFlight;
      self->sendTracked(id, std::make_shared<const Bytes>(part.begin(), part.end()),
                        [weak, id](bool sendError) {
                          auto me = weak.lock();
                          if (!me) return;
                          if (auto f = me->clients.find(id); f != me->clients.end()) {
                            f->second->partsInFlight = std::max(0, f->second->partsInFlight - 1);
                          }
                          if (sendError) me->closeClient(id);
                        });
    }
    self->watchStreamClient(id);
  });
}

void VideoStreamServer::watchStreamClient(uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  it->second->connection->receive(1, kStreamWatchBytes,
                                  [weak, id](Bytes, bool isComplete, bool error) {
                                    auto self = weak.lock();
                                    if (!self) return;
                                    if (isComplete || error) return self->closeClient(id);
                                    if (self->clients.count(id)) self->watchStreamClient(id);
                                  });
}

void VideoStreamServer::broadcastFrame(std::shared_ptr<const std::string> jpeg) {
  std::vector<uint64_t> targets;
  for (auto& [id, c] : clients) {
    if (c->phase != Client::Phase::streaming) continue;
    if (c->connection->state() != Connection::State::ready) continue;
    if (c->partsInFlight >= kStreamPartsInFlight) continue;  // this one misses the frame
    targets.push_back(id);
  }
  if (targets.empty()) return;
  std::string part = video::streamPart(*jpeg);
  auto bytes = std::make_shared<const Bytes>(part.begin(), part.end());
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  for (uint64_t id : targets) {
    ++clients[id]->partsInFlight;
    sendTracked(id, bytes, [weak, id](bool error) {
      auto self = weak.lock();
      if (!self) return;
      if (auto f = self->clients.find(id); f != self->clients.end()) {
        f->second->partsInFlight = std::max(0, f->second->partsInFlight - 1);
      }
      if (error) self->closeClient(id);
    });
  }
}

// ---------------------------------------------------------------------------------------------
// File serving

void VideoStreamServer::serveFile(uint64_t id, bool headOnly, std::optional<std::string> range) {
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard<std::mutex> g(stateLock);
    file = manualFileURL ? manualFileURL : autoMusicFileURL;
  }
  std::optional<OpenedFile> opened;
  if (file) opened = openRegularFile(*file);
  if (!opened) return sendAndClose(id, bytesOf(video::responses::kNotFound));
  auto it = clients.find(id);
  if (it == clients.end()) {
    ::close(opened->fd);
    return;
  }
  auto r = video::resolveByteRange(range, opened->size);
  std::string extension = file->extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::string head =
      video::fileResponseHead(r, opened->size, video::contentTypeForExtension(extension));
  if (headOnly || r.length == 0) {
    ::close(opened->fd);
    return sendAndClose(id, bytesOf(head));
  }
  if (::lseek(opened->fd, static_cast<off_t>(r.first), SEEK_SET) < 0) {
    ::close(opened->fd);
    return closeClient(id);
  }
  Client& c = *it->second;
  c.fileFd = opened->fd;
  c.fileRemaining = r.length;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  sendTracked(id, bytesOf(head), [weak, id](bool error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->closeClient(id);
    self->sendFileChunk(id);
  });
}

void VideoStreamServer::sendFileChunk(uint64_t id) {
  auto it = clients.find(id);
  if (it == clients.end()) return;
  Client& c = *it->second;
  size_t want = static_cast<size_t>(std::min<uint64_t>(c.fileRemaining, kFilePieceBytes));
  auto piece = std::make_shared<Bytes>(want);
  ssize_t got;
  do {
    got = ::read(c.fileFd, piece->data(), want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return closeClient(id);  // the file shrank or broke: the client sees a short body
  piece->resize(static_cast<size_t>(got));
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  sendTracked(id, std::move(piece), [weak, id, got](bool error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->closeClient(id);
    auto found = self->clients.find(id);
    if (found == self->clients.end()) return;
    Client& client = *found->second;
    client.fileRemaining -= std::min<uint64_t>(client.fileRemaining, static_cast<uint64_t>(got));
    if (client.fileRemaining == 0) return self->closeClient(id);
    // Scheduled anew so other clients' pieces interleave with this file's.
    self->httpQueue->post([weak, id] {
      if (auto me = weak.lock()) me->sendFileChunk(id);
    });
  });
}

}  // namespace vornek
