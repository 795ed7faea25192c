// The delegate's video side: the status for the page and the TVs, the server's wiring and the
// page's and TVs' video messages.

#include <cmath>
#include <filesystem>

#include "app/bridge_fields.h"
#include "app/vornek_app_delegate.h"
#include "video/video_text.h"

namespace vornek {

using nlohmann::json;

namespace {

// "windowId" read as an unsigned 32-bit window number: whole, finite and in range, else absent.
std::optional<uint32_t> windowIdField(const json& m) {
  auto v = fields::number(m, "windowId");
  // The range is tested before the cast, since converting a double that does not fit uint32_t is
  // undefined behaviour. 4294967295 passes, while 4294967296, -1 and 12.5 count as absent.
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 4294967295.0 || std::trunc(*v) != *v) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(*v);
}

}  // namespace

// Builds the one document that both the page and the TVs receive, so a field added here reaches
// both.
json VornekAppDelegate::videoStatusDictionary(const VideoStreamServer::Status& s) const {
  json windows = json::array();
  for (const auto& w : s.availableWindows) {
    windows.push_back({{"id", w.id},
                       {"title", w.title},
                       {"appName", w.appName},
                       {"width", w.width},
                       {"height", w.height}});
  }
  // The DRM flag comes from the current music track, not from the server's status. No track, no
  // such member or a value that is not a boolean all give false.
  bool isDrm = false;
  if (const json* track = fields::object(latestMusicStatus, "track")) {
    auto it = track->find("videoIsDrm");
    isDrm = it != track->end() && it->is_boolean() && it->get<bool>();
  }
  json out = {{"host", s.host},
              {"port", s.port},
              {"mode", s.mode},
              {"fileVersion", s.fileVersion},
              {"isCapturing", s.isCapturing},
              {"isDrmTrack", isDrm},
              {"availableWindows", std::move(windows)},
              {"token", s.token}};
  // Optional values are left out when unset, so a reader has to test for the key.
  if (s.fileName) out["fileName"] = *s.fileName;
  if (s.activeWindowId) out["activeWindowId"] = *s.activeWindowId;
  if (s.activeWindowTitle) out["activeWindowTitle"] = *s.activeWindowTitle;
  if (s.error) out["error"] = *s.error;
  // Only where the desktop lists the windows (Wayland's portal): the page then offers the
  // desktop's dialog; on X11 the document stays as it was.
  if (s.desktopChoosesWindow) out["desktopChoosesWindow"] = true;
  return out;
}

json VornekAppDelegate::videoStateForTv() const {
  const auto& server = options.videoServer;
  // Null means there is no video server, which differs from a server that is not capturing: that
  // one still gives a full document.
  return server ? videoStatusDictionary(server->currentStatus()) : json(nullptr);
}

void VornekAppDelegate::pushVideoStatus(const VideoStreamServer::Status& status) {
  // A status that arrives before the page is ready is dropped, not queued. The page can ask for
  // the current one later through onGetVideoStatus.
  if (!webReady) return;
  callPageFunction("__vornekNativeVideoStatus", videoStatusDictionary(status));
}

void VornekAppDelegate::pushVideoStatusForSync() {
  if (options.videoServer) pushVideoStatus(options.videoServer->currentStatus());
}

void VornekAppDelegate::wireAndStartVideoServer() {
  const auto& server = options.videoServer;
  if (!server) return;
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  // Set before start(), so changes during start-up are reported too. Each change goes to the page
  // and, within the whole state document, to the TVs; false keeps artwork they already have from
  // being repeated.
  server->setOnStatusChange([weak](const VideoStreamServer::Status& status) {
    auto self = weak.lock();
    if (!self) return;
    self->pushVideoStatus(status);
    self->publishTVState(false);
  });
  server->start();
}

void VornekAppDelegate::stopVideoServer() {
  if (options.videoServer) options.videoServer->stop();
}

// Reads the path from the stored music status, so it has to run after that status has changed.
void VornekAppDelegate::updateAutomaticVideoFile() {
  if (!options.videoServer) return;
  std::optional<std::string> path;
  if (const json* track = fields::object(latestMusicStatus, "track")) {
    if (auto p = fields::string(*track, "localVideoPath"); p && !p->empty()) path = *p;
  }
  // Called even when there is no path, so the server learns that the current track has no local
  // video and does not go on with the previous track's path.
  options.videoServer->setAutoMusicFile(path);
}

// The server's operations return at once and run on its capture queue, holding it weakly;
// their results come back through its status callback.

void VornekAppDelegate::onGetVideoStatus(const json&) { pushVideoStatusForSync(); }

void VornekAppDelegate::onRefreshVideoWindows(const json&) {
  if (options.videoServer) options.videoServer->refreshWindows();
}

void VornekAppDelegate::onSetVideoSource(const json& m) {
  // A message without a source means "auto". A missing or unusable window number is passed on as
  // absent and does not reject the message.
  const std::string source = fields::string(m, "source").value_or("auto");
  if (options.videoServer) options.videoServer->setSource(source, windowIdField(m));
  lastMsgSummary = "setVideoSource(" + source + ")";
}

void VornekAppDelegate::onCycleVideoWindow(const json&) {
  if (options.videoServer) options.videoServer->cycleWindow();
  lastMsgSummary = "cycleVideoWindow";
}

// Where the desktop lists the windows (Wayland's portal), its own dialog asks the user.
void VornekAppDelegate::onChooseVideoWindow(const json&) {
  if (options.videoServer) options.videoServer->chooseWindow();
  lastMsgSummary = "chooseVideoWindow";
}

void VornekAppDelegate::onStopVideoCapture(const json&) {
  if (options.videoServer) options.videoServer->stopCapture();
  lastMsgSummary = "stopVideoCapture";
}

void VornekAppDelegate::onPickVideoFile(const json&) {
  std::weak_ptr<VornekAppDelegate> weak = weak_from_this();
  shell.pickVideoFile([weak](std::optional<std::string> path) {
    auto self = weak.lock();
    // The picker answers later, when the delegate may be gone. A missing or empty path leaves the
    // current file as it was.
    if (!self || !path || path->empty()) return;
    std::filesystem::path file(*path);
    if (self->options.videoServer) self->options.videoServer->setManualFile(file);
    // A Linux file name can hold bytes that are not valid UTF-8, so the name is repaired for the
    // summary while the server gets the path unchanged. "/videos/clip.mp4" gives
    // "pickVideoFile(clip.mp4)".
    self->lastMsgSummary = "pickVideoFile(" + video::repairUtf8(file.filename().string()) + ")";
  });
}

void VornekAppDelegate::onClearVideoFile(const json&) {
  // Removes just the manual choice; the automatic file from updateAutomaticVideoFile is set
  // separately.
  if (options.videoServer) options.videoServer->setManualFile(std::nullopt);
  lastMsgSummary = "clearVideoFile";
}

// Returns whether the type was recognised, not whether anything happened: without a server a known
// type still sets the summary and gives true. The payload is already known to be an object, as
// handleRemoteCommand checks it. Choosing a window in the desktop's dialog and picking or clearing
// a file have no branch here, so a TV cannot ask for them.
bool VornekAppDelegate::handleVideoRemoteCommand(std::string_view type, const json& payload) {
  const auto& server = options.videoServer;
  if (type == "setVideoSource") {
    const std::string source = fields::string(payload, "source").value_or("auto");
    if (server) server->setSource(source, windowIdField(payload));
    lastMsgSummary = "tv:setVideoSource(" + source + ")";
  } else if (type == "cycleVideoWindow") {
    if (server) server->cycleWindow();
    lastMsgSummary = "tv:cycleVideoWindow";
  } else if (type == "refreshVideoWindows") {
    if (server) server->refreshWindows();
    lastMsgSummary = "tv:refreshVideoWindows";
  } else if (type == "stopVideoCapture") {
    if (server) server->stopCapture();
    lastMsgSummary = "tv:stopVideoCapture";
  } else {
    // An unknown type leaves lastMsgSummary as it was.
    return false;
  }
  return true;
}

}  // namespace vornek
