#include "video/x11_window_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "video/video_text.h"

namespace vornek::video {

namespace {

// --- Scoped X error trap ---------------------------------------------------------------------
//
// Xlib has one error handler per process. A trap installs ours for the duration of a few calls
// on one of our connections and restores the previous one (GTK's, in the program) afterwards.
// Errors reach a handler on the thread that reads the failing connection: ours only on the
// trapping thread; an error of another connection that arrives meanwhile (GTK's, on the main
// thread) is handed to the previous handler as if we were not there. Traps are serialised, so
// the saved handler is never one of our own.
std::mutex trapLock;
std::atomic<XErrorHandler> previousHandler{nullptr};
thread_local Display* trappedDisplay = nullptr;
thread_local int trappedError = 0;

int trapHandler(Display* display, XErrorEvent* event) {
  if (display == trappedDisplay) {
    if (trappedError == 0) trappedError = event->error_code;
    return 0;
  }
  XErrorHandler previous = previousHandler.load();
  return previous ? previous(display, event) : 0;
}

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display(d), guard(trapLock) {
    trappedDisplay = d;
    trappedError = 0;
    previousHandler.store(XSetErrorHandler(trapHandler));
  }
  // Waits for the server to have answered everything sent so far; returns the first error.
  int sync() {
    XSync(display, False);
    return trappedError;
  }
  ~ErrorTrap() {
    XSync(display, False);
    XSetErrorHandler(previousHandler.load());
    trappedDisplay = nullptr;
  }

 private:
  Display* display;
  std::lock_guard<std::mutex> guard;
};

// A connection of our own. A lost server must not end the process from inside Xlib: the exit
// handler returns, every later call on the connection fails, and the capture ends.
void ioErrorExit(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

struct DisplayConnection {
  Display* display = nullptr;
  std::atomic<bool> broken{false};
  explicit DisplayConnection(const std::string& name) {
    display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (display) XSetIOErrorExitHandler(display, ioErrorExit, &broken);
  }
  ~DisplayConnection() {
    if (display) XCloseDisplay(display);
  }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
};

struct Atoms {
  Atom clientListStacking, clientList, wmName, utf8String, wmPid, windowType, typeNormal,
      typeDialog, wmState, stateHidden, wmStateIcccm;
  explicit Atoms(Display* d) {
    clientListStacking = XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False);
    clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
    wmName = XInternAtom(d, "_NET_WM_NAME", False);
    utf8String = XInternAtom(d, "UTF8_STRING", False);
    wmPid = XInternAtom(d, "_NET_WM_PID", False);
    windowType = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    typeNormal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    typeDialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    wmState = XInternAtom(d, "_NET_WM_STATE", False);
    stateHidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    wmStateIcccm = XInternAtom(d, "WM_STATE", False);
  }
};

// A property's items (format 8: bytes; format 32: longs), or nothing.
template <typename T>
std::optional<std::vector<T>> property(Display* d, Window w, Atom name, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actualType, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<T>> out;
  if (data && actualType != None && (type == AnyPropertyType || actualType == type)) {
    const T* items = reinterpret_cast<const T*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> windowTitle(Display* d, const Atoms& atoms, Window w) {
  if (auto name = property<char>(d, w, atoms.wmName, atoms.utf8String)) {
    return repairUtf8(std::string(name->begin(), name->end()));
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XA_WM_NAME, 0, 1 << 16, False, AnyPropertyType, &type, &format,
                         &count, &after, &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::string raw(reinterpret_cast<char*>(data), format == 8 ? count : 0);
  if (type == XA_STRING) {
    XFree(data);
    return latin1ToUtf8(raw);  // STRING is Latin-1 by definition
  }
  if (type != atoms.utf8String && format == 8) {
    // COMPOUND_TEXT (what xterm and other Xt programs set): Xlib converts it.
    XTextProperty text{data, type, format, count};
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list && n > 0) {
      std::string converted;
      for (int i = 0; i < n; ++i) converted += list[i];
      XFreeStringList(list);
      XFree(data);
      return repairUtf8(converted);
    }
    if (list) XFreeStringList(list);
  }
  XFree(data);
  return repairUtf8(raw);
}

struct WindowFacts {
  ShareableWindow shareable;
  int depth = 0;
};

std::optional<WindowFacts> describe(Display* d, const Atoms& atoms, Window w, bool fromWmList) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(d, w, &attributes)) return std::nullopt;
  if (!fromWmList && attributes.c_class != InputOutput) return std::nullopt;
  WindowFacts f;
  auto& s = f.shareable;
  s.number = static_cast<uint32_t>(w);
  s.width = attributes.width;
  s.height = attributes.height;
  f.depth = attributes.depth;
  s.onScreen = attributes.map_state == IsViewable;
  if (attributes.override_redirect) s.layer = 1;
  if (auto types = property<long>(d, w, atoms.windowType, XA_ATOM); types && !types->empty()) {
    // The first type the window names is its preferred one.
    Atom t = static_cast<Atom>((*types)[0]);
    if (t != atoms.typeNormal && t != atoms.typeDialog) s.layer = 2;
  }
  if (auto states = property<long>(d, w, atoms.wmState, XA_ATOM)) {
    for (long a : *states) {
      if (static_cast<Atom>(a) == atoms.stateHidden) s.onScreen = false;
    }
  }
  s.title = windowTitle(d, atoms, w);
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class && *hint.res_class) s.appName = repairUtf8(hint.res_class);
    if (hint.res_name) s.appInstance = repairUtf8(hint.res_name);
    if (!s.appName && hint.res_name && *hint.res_name) s.appName = repairUtf8(hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (auto pid = property<long>(d, w, atoms.wmPid, XA_CARDINAL); pid && !pid->empty()) {
    s.ownProcess = (*pid)[0] == static_cast<long>(::getpid());
  }
  return f;
}

std::vector<Window> clientWindows(Display* d, const Atoms& atoms, bool& fromWmList) {
  Window root = DefaultRootWindow(d);
  for (Atom list : {atoms.clientListStacking, atoms.clientList}) {
    if (auto items = property<long>(d, root, list, XA_WINDOW); items && !items->empty()) {
      fromWmList = true;
      std::vector<Window> out;
      // Stacking order is bottom to top; the top-most window comes first in our list.
      for (auto it = items->rbegin(); it != items->rend(); ++it) out.push_back(*it);
      return out;
    }
  }
  fromWmList = false;
  Window rootReturn, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
    for (unsigned int i = count; i-- > 0;) out.push_back(children[i]);
    XFree(children);
  }
  return out;
}

// --- Capture -----------------------------------------------------------------------------------

class X11Capture : public CaptureStream {
 public:
  X11Capture(std::unique_ptr<DisplayConnection> connection, Window window,
             WindowSource::CaptureConfig config, WindowSource::Callbacks callbacks)
      : connection(std::move(connection)),
        window(window),
        config(config),
        callbacks(std::move(callbacks)) {
    thread = std::thread([this] { run(); });
  }
  ~X11Capture() override { stop(); }

  void stop() override {
    {
      std::lock_guard<std::mutex> g(wakeLock);
      quit = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void run() {
    Display* d = connection->display;
    std::string why;
    auto interval = std::chrono::microseconds(1'000'000 / std::max(1, config.maxFramesPerSecond));
    auto next = std::chrono::steady_clock::now();
    while (why.empty()) {
      {
        std::unique_lock<std::mutex> g(wakeLock);
        if (wake.wait_until(g, next, [this] { return quit; })) break;
      }
      next += interval;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + interval;  // fell behind: no burst
      why = captureOnce(d);
    }
    release(d);
    if (!why.empty()) {
      std::lock_guard<std::mutex> g(wakeLock);
      if (quit) return;
    }
    if (!why.empty() && callbacks.onStopped) callbacks.onStopped(why);
  }

  // One frame; a reason when the capture must end.
  std::string captureOnce(Display* d) {
    if (connection->broken) return "the display connection was lost";
    ErrorTrap trap(d);
    // Structure events: resize renames the pixmap, unmap and destroy end the capture.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == DestroyNotify && e.xdestroywindow.window == window) {
        return "the window was closed";
      }
      if (e.type == UnmapNotify && e.xunmap.window == window) {
        // A destroyed window is unmapped first; it is gone by the time we ask.
        XWindowAttributes a;
        bool exists = XGetWindowAttributes(d, window, &a) && trap.sync() == 0;
        return exists ? "the window was hidden" : "the window was closed";
      }
      if (e.type == ConfigureNotify && e.xconfigure.window == window) {
        if (e.xconfigure.width != width || e.xconfigure.height != height) stale = true;
      }
    }
    if (stale || pixmap == None) {
      if (pixmap != None) XFreePixmap(d, pixmap);
      pixmap = None;
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, window, &a) || trap.sync()) return "the window was closed";
      if (a.map_state != IsViewable) return "the window was hidden";
      width = a.width;
      height = a.height;
      depth = a.depth;
      visual = a.visual;
      pixmap = XCompositeNameWindowPixmap(d, window);
      if (trap.sync()) {
        pixmap = None;
        return "the window was hidden";
      }
      freeImage(d);
      stale = false;
    }
    if (!image && !makeImage(d, trap)) return "its pixels could not be read";
    bool ok;
    if (shm.shmaddr) {
      ok = XShmGetImage(d, pixmap, image, 0, 0, AllPlanes);
    } else {
      if (image) XDestroyImage(image);
      image = XGetImage(d, pixmap, 0, 0, static_cast<unsigned>(width),
                        static_cast<unsigned>(height), AllPlanes, ZPixmap);
      ok = image != nullptr;
    }
    if (trap.sync() || !ok) {
      // Usually a resize or unmap racing the read; the events above tell which on the next run.
      stale = true;
      return (++failures > 48) ? "its pixels could not be read" : "";
    }
    failures = 0;
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
      return "the window's pixel format is not supported";
    }
    Frame frame;
    frame.width = config.width;
    frame.height = config.height;
    frame.stride = config.width * 4;
    scaleBgra(reinterpret_cast<const uint8_t*>(image->data), width, height, image->bytes_per_line,
              frame);
    if (callbacks.onFrame) callbacks.onFrame(std::move(frame));
    return "";
  }

  // Runs inside the caller's trap (traps do not nest).
  bool makeImage(Display* d, ErrorTrap& trap) {
    if (XShmQueryExtension(d)) {
      image = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm,
                              static_cast<unsigned>(width), static_cast<unsigned>(height));
      if (image) {
        shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height,
                           IPC_CREAT | 0600);
        if (shm.shmid >= 0) {
          shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
          shm.readOnly = False;
          bool attached = shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm);
          // Marked for removal at once: the segment goes away with the last detach, even if we
          // crash.
          shmctl(shm.shmid, IPC_RMID, nullptr);
          if (attached && trap.sync() == 0) return true;
        }
        freeImage(d);
      }
    }
    // No MIT-SHM (a remote display): XGetImage allocates per frame.
    shm = {};
    image = XGetImage(d, pixmap, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      AllPlanes, ZPixmap);
    return image != nullptr;
  }

  void freeImage(Display* d) {
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) {
      XShmDetach(d, &shm);
      XSync(d, False);
      shmdt(shm.shmaddr);
    }
    if (image) {
      if (shm.shmaddr) image->data = nullptr;
      XDestroyImage(image);
    }
    image = nullptr;
    shm = {};
  }

  void release(Display* d) {
    if (connection->broken) return;
    ErrorTrap trap(d);
    freeImage(d);
    if (pixmap != None) XFreePixmap(d, pixmap);
    pixmap = None;
    XCompositeUnredirectWindow(d, window, CompositeRedirectAutomatic);
    trap.sync();
  }

  std::unique_ptr<DisplayConnection> connection;
  const Window window;
  const WindowSource::CaptureConfig config;
  const WindowSource::Callbacks callbacks;
  std::thread thread;
  std::mutex wakeLock;
  std::condition_variable wake;
  bool quit = false;  // guarded by wakeLock

  // The capture thread's own.
  Pixmap pixmap = None;
  bool stale = true;
  int width = 0, height = 0, depth = 0;
  Visual* visual = nullptr;
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  int failures = 0;
};

}  // namespace

struct X11WindowSource::Impl {
  std::string displayName;
  std::unique_ptr<DisplayConnection> listing;  // capture-control queue only
  std::unique_ptr<Atoms> atoms;

  Display* display() {
    if (listing && listing->broken) {
      listing.reset();
      atoms.reset();
    }
    if (!listing) {
      auto c = std::make_unique<DisplayConnection>(displayName);
      if (!c->display) return nullptr;
      listing = std::move(c);
      atoms = std::make_unique<Atoms>(listing->display);
    }
    return listing->display;
  }
};

X11WindowSource::X11WindowSource(std::string displayName) : impl(std::make_unique<Impl>()) {
  impl->displayName = std::move(displayName);
}

X11WindowSource::~X11WindowSource() = default;

bool X11WindowSource::available(const std::string& displayName) {
  DisplayConnection c(displayName);
  return c.display != nullptr;
}

std::optional<std::vector<ShareableWindow>> X11WindowSource::shareableWindows() {
  Display* d = impl->display();
  if (!d) return std::nullopt;
  int eventBase, errorBase;
  if (!XCompositeQueryExtension(d, &eventBase, &errorBase)) return std::nullopt;
  std::vector<ShareableWindow> out;
  bool fromWmList = false;
  std::vector<Window> windows;
  {
    ErrorTrap trap(d);
    windows = clientWindows(d, *impl->atoms, fromWmList);
    if (trap.sync()) return std::nullopt;
  }
  for (Window w : windows) {
    // A window that vanishes while we ask leaves an error behind; it is simply not listed.
    ErrorTrap trap(d);
    auto facts = describe(d, *impl->atoms, w, fromWmList);
    if (facts && trap.sync() == 0) out.push_back(facts->shareable);
  }
  return out;
}

std::unique_ptr<CaptureStream> X11WindowSource::startCapture(uint32_t number, CaptureConfig config,
                                                             Callbacks callbacks) {
  if (config.width <= 0 || config.height <= 0) return nullptr;
  auto connection = std::make_unique<DisplayConnection>(impl->displayName);
  Display* d = connection->display;
  if (!d) return nullptr;
  int eventBase, errorBase, major = 0, minor = 2;
  if (!XCompositeQueryExtension(d, &eventBase, &errorBase) ||
      !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) {
    return nullptr;  // naming a window's pixmap needs Composite 0.2
  }
  const Window window = number;
  {
    ErrorTrap trap(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, window, &a) || trap.sync() || a.map_state != IsViewable) {
      return nullptr;
    }
    XSelectInput(d, window, StructureNotifyMask);
    XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
    if (trap.sync()) return nullptr;
  }
  // From here on the connection belongs to the capture's thread.
  return std::make_unique<X11Capture>(std::move(connection), window, config, std::move(callbacks));
}

std::optional<std::string> X11WindowSource::currentTitle(uint32_t number) {
  Display* d = impl->display();
  if (!d) return std::nullopt;
  ErrorTrap trap(d);
  auto title = windowTitle(d, *impl->atoms, number);
  if (trap.sync()) return std::nullopt;
  return title;
}

}  // namespace vornek::video
