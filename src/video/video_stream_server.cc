/*
 * Serves a live MJPEG stream, the latest JPEG and one chosen file over HTTP, and reports status on
 * the main loop. Encoded frames come from the CaptureController's events, hop to httpQueue and go
 * out to the streaming clients. A connection passes through accept, readHead and route to one of
 * the serve methods, which may put a longer-lived client in its place. The listener and `clients`
 * are used on httpQueue, while `stateLock` guards the port, the file choices and the preferred
 * source. Callbacks hold weak pointers, so pending work does not keep the server alive.
 */
#include "video/video_stream_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

using net::Connection;
using video::HttpClient;

namespace {

// Counted apart from the request limit in accept(): with four streams running, a fifth viewer is
// turned away.
constexpr size_t kStreamClientLimit = 4;

// A regular file's open descriptor and size, or nothing. Opened without blocking so a FIFO or a
// device put in place of the file cannot hang the HTTP queue; anything but a regular file is
// refused.
struct OpenedFile {
  // Not closed by this struct: serveFile closes it or hands it to a FileClient.
  int fd = -1;
  uint64_t size = 0;
};
std::optional<OpenedFile> openRegularFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asking the descriptor and not the path ties the type and size to the very file that will be
  // read, even if the path is replaced meanwhile.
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

// The events and the client host need a weak pointer to the server, which exists only once a
// shared_ptr owns it. That is why `capture` and `clientHost` are filled in here and not in the
// constructor.
std::shared_ptr<VideoStreamServer> VideoStreamServer::create(
    MainLoop& mainLoop, std::shared_ptr<video::WindowSource> source, Options options) {
  auto server =
      std::shared_ptr<VideoStreamServer>(new VideoStreamServer(mainLoop, std::move(options)));
  std::weak_ptr<VideoStreamServer> weak = server;
  video::CaptureController::Events events;
  events.changed = [weak] {
    if (auto self = weak.lock()) self->notifyStatus();
  };
  // A capture that starts becomes the preferred source however it was asked for, so the status
  // says "window" even when a file is set.
  events.started = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> g(self->stateLock);
      self->preferredSource = "window";
    }
  };
  events.encoded = [weak](const video::LatestFrame::Encoded& frame) {
    if (auto self = weak.lock()) {
      // `clients` may only be touched on the HTTP queue, so the frame is handed over with its own
      // copy of the event data.
      self->httpQueue->post([weak, frame] {
        if (auto me = weak.lock()) me->broadcastFrame(frame);
      });
    }
  };
  server->capture =
      video::CaptureController::create(std::move(source), server->frames, std::move(events));
  server->clientHost = std::make_shared<const video::ClientHost>(
      video::ClientHost{*server->httpQueue, server->options.limits, [weak](uint64_t id) {
                          if (auto self = weak.lock()) self->clients.erase(id);
                        }});
  return server;
}

VideoStreamServer::VideoStreamServer(MainLoop& loop, Options opts)
    : httpQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.video.http")),
      mainLoop(loop),
      options(std::move(opts)),
      token(video::makeAccessToken().value_or("")),
      frames(std::make_shared<video::LatestFrame>()) {}

VideoStreamServer::~VideoStreamServer() {
  // Clients run on the HTTP queue and reach the latest frame and the client host through us:
  // they end there, before the fields go.
  httpQueue->sync([this] {
    if (listener) listener->cancel();
    listener.reset();
    closeAllClients();
  });
  // The weak pointers in the capture's events can no longer be locked at this point, so a late
  // event does nothing.
  capture.reset();
  // A task that held the last reference runs this on our own queue, which cannot join itself:
  // the queue is handed to a thread of its own to wind down.
  if (httpQueue->isCurrent()) std::thread([doomed = std::move(httpQueue)] {}).detach();
}

void VideoStreamServer::closeAllClients() {
  // The map is emptied first because cancelling a connection can lead its state handler to erase
  // from `clients`, which would upset a loop running over it.
  auto all = std::move(clients);
  clients.clear();
  for (auto& [id, client] : all) client->connection()->cancel();
}

void VideoStreamServer::setOnStatusChange(std::function<void(const Status&)> callback) {
  // notifyStatus has this called on the main loop without a lock, so it must be set from there
  // too.
  onStatusChange = std::move(callback);
}

uint16_t VideoStreamServer::boundPortForTesting() const {
  std::lock_guard<std::mutex> g(stateLock);
  return boundPort;
}

// ---------------------------------------------------------------------------------------------
// Status

std::optional<std::filesystem::path> VideoStreamServer::chosenFile() const {
  std::lock_guard<std::mutex> g(stateLock);
  // A file chosen by hand wins over the one from the music player.
  return manualFileURL ? manualFileURL : autoMusicFileURL;
}

VideoStreamServer::Status VideoStreamServer::currentStatus() const {
  Status s;
  std::optional<std::filesystem::path> file;
  std::string preferred;
  {
    // Released before the capture is asked for its status: the `started` event takes this lock as
    // well, so holding it across calls into the capture could deadlock.
    std::lock_guard<std::mutex> g(stateLock);
    s.port = boundPort;
    file = manualFileURL ? manualFileURL : autoMusicFileURL;
    s.fileVersion = fileVersionCounter;
    preferred = preferredSource;
  }
  auto captured = capture->status();
  s.isCapturing = captured.isCapturing;
  s.desktopChoosesWindow = capture->windowSource().desktopChoosesWindow();
  s.activeWindowId = captured.activeWindowId;
  s.activeWindowTitle = std::move(captured.activeWindowTitle);
  s.availableWindows = std::move(captured.availableWindows);
  s.error = std::move(captured.error);
  // The preference counts for "window" only while a capture runs. With a file set and "window"
  // preferred but nothing capturing, the mode is "file"; with no file, a running capture gives
  // "window" whatever is preferred.
  if (preferred == "window" && s.isCapturing) {
    s.mode = "window";
  } else if (!file) {
    s.mode = s.isCapturing ? "window" : "none";
  } else {
    s.mode = "file";
  }
  auto host = options.localAddress ? options.localAddress() : video::localIPv4Address();
  s.host = host.value_or("127.0.0.1");
  // File names on Linux can hold any bytes, so the name is repaired to valid UTF-8. Only the name
  // goes into the status, not the folder.
  if (file) s.fileName = video::repairUtf8(file->filename().string());
  s.token = token;
  return s;
}

void VideoStreamServer::notifyStatus() {
  // The snapshot is taken on the calling thread and travels by value. currentStatus locks
  // stateLock, so callers must have let go of it first.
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
    // Raised on each call, even for the same path, so a reader of the status can tell a new choice
    // from an old one. Clearing the file leaves the preferred source as it was.
    ++fileVersionCounter;
    if (file) preferredSource = "file";
  }
  if (file) {
    capture->clearError();
    capture->stop();  // reports status once the capture has stopped
  } else {
    notifyStatus();
  }
}

void VideoStreamServer::setAutoMusicFile(std::optional<std::string> path) {
  std::optional<std::filesystem::path> location;
  // A path that is empty or not a regular file counts as no file and clears the previous one.
  if (path && !path->empty() && isRegularFile(*path)) location = std::filesystem::path(*path);
  {
    std::lock_guard<std::mutex> g(stateLock);
    if (location == autoMusicFileURL) return;
    autoMusicFileURL = location;
    // While a manual file is set it hides this one, so the file being served has not changed and
    // the version stays.
    if (!manualFileURL) ++fileVersionCounter;
  }
  notifyStatus();
}

// ---------------------------------------------------------------------------------------------
// Capture

void VideoStreamServer::refreshWindows(std::function<void(std::vector<WindowOption>)> completion) {
  std::function<void(std::vector<WindowOption>)> then;
  if (completion) {
    std::weak_ptr<VideoStreamServer> weak = weak_from_this();
    then = [weak, completion = std::move(completion)](std::vector<WindowOption> list) {
      auto self = weak.lock();
      if (!self) return;
      // The completion runs on the main loop. If the server goes away before then, it is not
      // called at all.
      self->mainLoop.post([weak, completion, list = std::move(list)] {
        if (weak.lock()) completion(list);
      });
    };
  }
  capture->refreshWindows(std::move(then));
}

void VideoStreamServer::cycleWindow() { capture->cycleWindow(); }

void VideoStreamServer::startCapture(std::optional<uint32_t> windowId) { capture->start(windowId); }

void VideoStreamServer::chooseWindow() { capture->chooseAnew(); }

void VideoStreamServer::stopCapture() { capture->stop(); }

void VideoStreamServer::setSource(const std::string& requested, std::optional<uint32_t> windowId) {
  // Anything unknown is treated as "auto".
  const std::string chosen = (requested == "window" || requested == "file") ? requested : "auto";
  bool fileAvailable;
  {
    std::lock_guard<std::mutex> g(stateLock);
    preferredSource = chosen;
    fileAvailable = manualFileURL || autoMusicFileURL;
  }
  if (windowId) capture->preferWindow(*windowId);
  if (chosen != "window") capture->clearError();
  // "auto" stops the capture only if there is a file to show instead; without one, a running
  // capture goes on and just the status is sent.
  if (chosen == "window") {
    // With no id the capture takes the active window, read when it runs.
    startCapture(windowId);
  } else if (chosen == "file" || fileAvailable) {
    stopCapture();
  } else {
    notifyStatus();
  }
}

void VideoStreamServer::encodeFrame(video::Frame frame) { capture->encodeFrame(std::move(frame)); }

std::shared_ptr<const std::string> VideoStreamServer::latestFrame() const {
  return frames->get().jpeg;
}

void VideoStreamServer::drainForTesting() {
  // The capture goes first because its encoded frames post work to the HTTP queue; the empty task
  // then waits for that work.
  capture->drain();
  httpQueue->sync([] {});
}

size_t VideoStreamServer::streamClientCountForTesting() {
  size_t n = 0;
  httpQueue->sync([&] {
    for (auto& [id, c] : clients) n += c->isStreaming();
  });
  return n;
}

// ---------------------------------------------------------------------------------------------
// Listener and routing

void VideoStreamServer::start() {
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  // Returns before the port is open; the port shows up in the status once the listener is ready.
  httpQueue->post([weak] {
    if (auto self = weak.lock()) self->startListening();
  });
}

void VideoStreamServer::startListening() {
  // A second start() while listening does nothing, and a server with an empty token opens no port.
  if (listener || token.empty()) return;
  net::Listener::Parameters parameters;
  // Probes on an idle connection let a client that vanished without closing be noticed and
  // dropped.
  parameters.tcp.keepaliveIdleSeconds = 10;
  if (options.advertise) {
    parameters.service = net::Listener::Service{
        net::dnsSdInstanceName("VORNEK EQ Video (", net::computerNameForServices(), ")"),
        "_vornek-eq-video._tcp"};
  }
  auto created = net::Listener::create(*httpQueue, std::move(parameters));
  if (!created) return;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  // The handler is kept by the listener itself, so a strong pointer here would keep the listener
  // alive for good.
  std::weak_ptr<net::Listener> weakListener = created;
  created->setStateHandler([weak, weakListener](net::Listener::State state) {
    auto self = weak.lock();
    auto l = weakListener.lock();
    // Ignores late reports from a listener that stop() has already replaced or dropped.
    if (!self || !l || l != self->listener) return;
    if (state == net::Listener::State::ready) {
      {
        std::lock_guard<std::mutex> g(self->stateLock);
        self->boundPort = l->port();
      }
      self->notifyStatus();
    } else if (state == net::Listener::State::failed) {
      l->cancel();
      // With the listener gone, a later start() can open a new one.
      self->listener.reset();
    }
  });
  created->setNewConnectionHandler([weak](std::shared_ptr<Connection> connection) {
    if (auto self = weak.lock()) self->accept(std::move(connection));
  });
  // Must be set before start(): the state handler ignores a listener that is not the current one,
  // so an early `ready` would be lost and the port stay 0.
  listener = created;
  created->start();
}

void VideoStreamServer::stop() {
  // Waits, so that the status sent next already shows the capture as ended.
  capture->stopAndWait();
  notifyStatus();
  // Runs to its end before stop() returns, so the caller finds the listener cancelled and no
  // clients left.
  httpQueue->sync([this] {
    if (listener) listener->cancel();
    listener.reset();
    closeAllClients();
    std::lock_guard<std::mutex> g(stateLock);
    boundPort = 0;
  });
}

void VideoStreamServer::accept(std::shared_ptr<Connection> connection) {
  size_t requests = 0;
  // Streams are left out: they last long and would otherwise use up the places for short requests.
  for (const auto& [id, c] : clients) requests += !c->isStreaming();
  if (requests >= options.limits.maxRequestConnections) {
    // Refused before a byte is read: idle or slow connections cannot crowd out the TV.
    connection->cancel();
    return;
  }
  const uint64_t id = connection->id();
  auto client = std::make_shared<HttpClient>(connection, clientHost);
  clients[id] = client;
  std::weak_ptr<VideoStreamServer> weak = weak_from_this();
  connection->setStateHandler([weak, id](Connection::State state) {
    if (state != Connection::State::failed && state != Connection::State::cancelled) return;
    if (auto self = weak.lock()) self->clients.erase(id);
  });
  // The client holds this handler, so it must not own the client in turn.
  std::weak_ptr<HttpClient> weakClient = client;
  client->readHead([weak, weakClient](const std::string& head) {
    auto self = weak.lock();
    auto c = weakClient.lock();
    if (self && c) self->route(c, head);
  });
  // Started last, so that no state change or request data arrives before the handlers are in
  // place.
  connection->start();
}

void VideoStreamServer::route(const std::shared_ptr<HttpClient>& client, const std::string& head) {
  auto request = video::parseRequestHead(head);
  if (!request) return client->close();
  if (request->method != "GET" && request->method != "HEAD") {
    return client->sendAndClose(video::responses::kMethodNotAllowed);
  }
  // Checked before the path, so a request with a wrong token gets the same refusal for a path that
  // exists and one that does not.
  if (!video::tokenMatches(video::queryValue("t", request->target), token)) {
    return client->sendAndClose(video::responses::kForbidden);
  }
  const bool headOnly = request->method == "HEAD";
  if (request->path == "/live.mjpg") return serveStream(client, headOnly);
  if (request->path == "/frame.jpg") return serveFrame(*client, headOnly);
  if (request->path == "/file") {
    std::optional<std::string> range;
    if (auto r = request->headers.find("range"); r != request->headers.end()) range = r->second;
    return serveFile(client, headOnly, std::move(range));
  }
  client->sendAndClose(video::responses::kNotFound);
}

void VideoStreamServer::serveFrame(HttpClient& client, bool headOnly) {
  // Holding the pointer keeps these bytes valid while a newer frame takes their place.
  auto jpeg = frames->get().jpeg;
  if (!jpeg) return client.sendAndClose(video::responses::kNoContent);
  std::string head = video::frameResponseHead(jpeg->size());
  auto bytes = std::make_shared<HttpClient::Bytes>(head.begin(), head.end());
  // HEAD gets the same head, length included, without the picture.
  if (!headOnly) bytes->insert(bytes->end(), jpeg->begin(), jpeg->end());
  client.sendAndClose(std::move(bytes));
}

void VideoStreamServer::serveStream(const std::shared_ptr<HttpClient>& client, bool headOnly) {
  if (headOnly) return client->sendAndClose(video::responses::kStreamHead);
  size_t streaming = 0;
  for (const auto& [id, c] : clients) streaming += c->isStreaming();
  if (streaming >= kStreamClientLimit) {
    return client->sendAndClose(video::responses::kServiceUnavailable);
  }
  // The connection passes to a client of its own kind, which takes the request's place.
  auto stream = std::make_shared<video::StreamClient>(client->connection(), clientHost);
  clients[stream->id()] = stream;
  stream->start(*frames);
}

void VideoStreamServer::broadcastFrame(const video::LatestFrame::Encoded& frame) {
  for (auto& [id, c] : clients) {
    // The cast relies on StreamClient being the only kind of client that reports isStreaming(); a
    // new streaming kind must derive from it.
    if (c->isStreaming()) static_cast<video::StreamClient&>(*c).offer(frame);
  }
}

void VideoStreamServer::serveFile(const std::shared_ptr<HttpClient>& client, bool headOnly,
                                  std::optional<std::string> range) {
  // Chosen and opened anew for each request. A transfer under way keeps reading its own descriptor
  // when the choice changes.
  auto file = chosenFile();
  std::optional<OpenedFile> opened;
  if (file) opened = openRegularFile(*file);
  if (!opened) return client->sendAndClose(video::responses::kNotFound);
  // For a file of 1000000 bytes, a request for 500000-799999 gives first 500000 and length 300000.
  auto r = video::resolveByteRange(range, opened->size);
  std::string extension = file->extension().string();
  // extension() keeps the dot: "clip.mp4" gives ".mp4", and the type is looked up by "mp4".
  if (!extension.empty()) extension.erase(0, 1);
  std::string head =
      video::fileResponseHead(r, opened->size, video::contentTypeForExtension(extension));
  // With no body to send, no FileClient is made, so the descriptor has to be closed here.
  if (headOnly || r.length == 0) {
    ::close(opened->fd);
    return client->sendAndClose(head);
  }
  auto sender = std::make_shared<video::FileClient>(client->connection(), clientHost, opened->fd,
                                                    r.first, r.length);
  clients[sender->id()] = sender;
  sender->start(head);
}

}  // namespace vornek
