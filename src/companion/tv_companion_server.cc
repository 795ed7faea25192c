#include "companion/tv_companion_server.h"

#include <system_error>
#include <thread>

#include "companion/companion_telemetry.h"
#include "net/computer_name.h"
#include "net/connection.h"
#include "net/listener.h"

namespace vornek {

using nlohmann::json;

std::shared_ptr<TVCompanionServer> TVCompanionServer::create(
    MainLoop& mainLoop, std::shared_ptr<UserDefaults> defaults,
    std::shared_ptr<CredentialStore> credentials, Options options) {
  auto server = std::shared_ptr<TVCompanionServer>(new TVCompanionServer(
      mainLoop, std::move(defaults), std::move(credentials), std::move(options)));
  // Moving an older version's tokens writes to the credential store, which may ask the user
  // for a password: not on the caller's (the main) thread.
  if (server->pairing->hasLegacyTokens()) {
    try {
      std::thread([store = server->pairing] { (void)store->migrateLegacyTokens(); }).detach();
    } catch (const std::system_error&) {
      // The older copy keeps answering for this run and is moved at the next start.
    }
  }
  return server;
}

TVCompanionServer::TVCompanionServer(MainLoop& loop, std::shared_ptr<UserDefaults> defaults,
                                     std::shared_ptr<CredentialStore> credentials, Options opts)
    : mainLoop(loop),
      clock(opts.clock ? *opts.clock : CompanionClock::system()),
      options(std::move(opts)),
      queue(std::make_unique<SerialQueue>("com.zentrolabs.eq.tvcompanion")),
      pcmQueue(std::make_unique<SerialQueue>("com.zentrolabs.eq.tvcompanion.pcm")),
      pairing(
          std::make_shared<CompanionPairingStore>(std::move(defaults), std::move(credentials))) {}

TVCompanionServer::~TVCompanionServer() {
  // Nothing else runs with the server now: every task holds it weakly and a task that still
  // held it would keep it alive. So the queue-only state may be torn down from here.
  pcmTimer.cancel();
  if (listener) listener->cancel();
  if (pcmListener) pcmListener->cancel();
  for (auto& [id, c] : clients) {
    if (c.connection) c.connection->cancel();
  }
  for (auto& [id, p] : pcmPending) p.connection->cancel();
  for (auto& [id, p] : pcmClients) p.connection->cancel();
  if (auto processor = dsp.lock(); processor && !pcmClients.empty()) {
    processor->pcmTap().disable();
  }
  // Sockets and timers bound to the queues go before the queues do.
  listener.reset();
  pcmListener.reset();
  clients.clear();
  pcmPending.clear();
  pcmClients.clear();
  pcmTimer = TaskHandle();
  // The cancellations above finish on the queues: a cancelled connection closes its socket and
  // completes its pending receives there, which also frees the completions that hold it. A
  // queue destroyed before that would leave the sockets open.
  auto drain = [](SerialQueue& q) {
    for (int i = 0; i < 3; ++i) q.sync([] {});
  };
  if (queue->isCurrent() || pcmQueue->isCurrent()) {
    // A queue cannot drain or join its own thread: another thread does both once this task
    // has returned.
    std::thread([drain, q = std::move(queue), p = std::move(pcmQueue)]() mutable {
      drain(*q);
      drain(*p);
      p.reset();
      q.reset();
    }).detach();
    return;
  }
  drain(*queue);
  drain(*pcmQueue);
}

void TVCompanionServer::release(std::shared_ptr<TVCompanionServer>& server) {
  if (!server) return;
  std::weak_ptr<TVCompanionServer> weak = server;
  const bool onOwnQueue = server->queue->isCurrent() || server->pcmQueue->isCurrent();
  server.reset();
  if (onOwnQueue) return;
  // Tasks hold the server only while they run, so this is a wait of microseconds.
  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void TVCompanionServer::setOnRemoteCommand(std::function<void(const RemoteCommand&)> callback) {
  std::lock_guard<std::mutex> g(callbackLock);
  onRemoteCommand = std::move(callback);
}

void TVCompanionServer::setOnClientCountChange(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> g(callbackLock);
  onClientCountChange = std::move(callback);
}

void TVCompanionServer::setOnPcmClientCountChange(std::function<void(int)> callback) {
  std::lock_guard<std::mutex> g(callbackLock);
  onPcmClientCountChange = std::move(callback);
}

void TVCompanionServer::setOnPairRequest(
    std::function<void(const std::string&, const std::string&, PairDecision)> callback) {
  std::lock_guard<std::mutex> g(callbackLock);
  onPairRequest = std::move(callback);
}

// ---------------------------------------------------------------------------------------------
// Helpers

const TVCompanionServer::ListenerSlot TVCompanionServer::kControlSlot = {
    &TVCompanionServer::queue,
    &TVCompanionServer::listener,
    &TVCompanionServer::controlPortAtomic,
    &TVCompanionServer::isStarted,
    &TVCompanionServer::controlRestartWork,
    &TVCompanionServer::acceptControlConnection,
    &TVCompanionServer::startControlListener,
};
const TVCompanionServer::ListenerSlot TVCompanionServer::kPcmSlot = {
    &TVCompanionServer::pcmQueue,         &TVCompanionServer::pcmListener,
    &TVCompanionServer::pcmPortAtomic,    &TVCompanionServer::pcmStarted,
    &TVCompanionServer::pcmRestartWork,   &TVCompanionServer::acceptPcmConnection,
    &TVCompanionServer::startPcmListener,
};

void TVCompanionServer::adoptListener(const ListenerSlot& slot,
                                      std::shared_ptr<net::Listener> created) {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  const ListenerSlot* side = &slot;  // a static table entry
  created->setNewConnectionHandler([weak, side](std::shared_ptr<net::Connection> connection) {
    if (auto self = weak.lock()) {
      ((*self).*(side->accept))(std::move(connection));
    } else {
      connection->cancel();
    }
  });
  std::weak_ptr<net::Listener> weakListener = created;
  created->setStateHandler([weak, weakListener, side](net::Listener::State state) {
    auto self = weak.lock();
    if (!self || state != net::Listener::State::failed) return;
    auto& current = (*self).*(side->listener);
    if (!current || current != weakListener.lock()) return;
    current->cancel();
    current.reset();
    ((*self).*(side->port)) = 0;
    if (!((*self).*(side->started))) return;
    auto& restartWork = (*self).*(side->restartWork);
    if (restartWork) *restartWork = true;
    auto cancelled = std::make_shared<bool>(false);
    restartWork = cancelled;
    self->after(*((*self).*(side->queue)), kListenerRestartSeconds,
                [cancelled, side](TVCompanionServer& s) {
                  if (*cancelled || !(s.*(side->started))) return;
                  (s.*(side->restartWork)).reset();
                  (s.*(side->restart))();
                });
  });
  created->start();
  this->*slot.listener = std::move(created);
  this->*slot.port = (this->*slot.listener)->port();
}

void TVCompanionServer::after(SerialQueue& on, double seconds,
                              std::function<void(TVCompanionServer&)> work) {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  const bool control = &on == queue.get();
  clock.callAfter(on, seconds, [weak, control, work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    SerialQueue& target = control ? *self->queue : *self->pcmQueue;
    target.post([weak, work] {
      if (auto me = weak.lock()) work(*me);
    });
  });
}

bool TVCompanionServer::withCredentials(SerialQueue& on, double bound, bool capped,
                                        CredentialWork work,
                                        std::function<void(TVCompanionServer&)> timedOut) {
  auto lookups = credentialLookups;
  if (capped && ++*lookups > kMaxCredentialLookups) {
    --*lookups;
    return false;
  }
  auto finished = std::make_shared<bool>(false);  // on `on` only
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  const bool control = &on == queue.get();
  // The bound is armed before the call starts: a store that answers (or is seen waiting) at once
  // must still find its time-out in place.
  after(on, bound, [finished, timedOut = std::move(timedOut)](TVCompanionServer& s) {
    if (*finished) return;
    *finished = true;
    timedOut(s);
  });
  try {
    // A thread per call rather than a queue of our own: a call stuck behind a prompt must not
    // hold up the next, and the store's calls are rare (one per hello or pairing).
    std::thread([weak, control, capped, lookups, finished, store = pairing,
                 work = std::move(work)] {
      auto completion = work(*store);
      if (capped) --*lookups;
      auto self = weak.lock();
      if (!self) return;
      SerialQueue& target = control ? *self->queue : *self->pcmQueue;
      target.post([weak, finished, completion = std::move(completion)] {
        auto me = weak.lock();
        if (!me || *finished) return;
        *finished = true;
        completion(*me);
      });
    }).detach();
  } catch (const std::system_error&) {
    if (capped) --*lookups;
    *finished = true;  // the caller answers for the call that never started
    return false;
  }
  return true;
}

void TVCompanionServer::lookupToken(
    SerialQueue& on, const std::string& clientId,
    std::function<void(TVCompanionServer&, const std::optional<std::vector<uint8_t>>&)> done) {
  const uint64_t generation = forgetGeneration.load();
  auto answered = [done, generation](TVCompanionServer& s,
                                     const std::optional<std::vector<uint8_t>>& token) {
    // A token read before a forget finished is no longer valid.
    done(s, s.forgetGeneration.load() == generation ? token : std::nullopt);
  };
  const bool started = withCredentials(
      on, kCredentialLookupSeconds, /*capped=*/true,
      [clientId, answered](CompanionPairingStore& store) {
        auto token = store.pairedToken(clientId);
        return std::function<void(TVCompanionServer&)>(
            [answered, token = std::move(token)](TVCompanionServer& s) { answered(s, token); });
      },
      [done](TVCompanionServer& s) { done(s, std::nullopt); });
  if (!started) done(*this, std::nullopt);
}

void TVCompanionServer::onMain(std::function<void(TVCompanionServer&)> work) {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  mainLoop.post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

std::string TVCompanionServer::challengeLine(const std::string& nonce) const {
  json message = {{"type", "challenge"}, {"nonce", nonce}, {"macId", pairing->macId()}, {"v", 1}};
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string TVCompanionServer::hostNameForServices() const {
  return options.hostName.empty() ? net::computerNameForServices() : options.hostName;
}

// ---------------------------------------------------------------------------------------------
// Operations

void TVCompanionServer::start() {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->isStarted = true;
    self->startControlListener();
  });
  pcmQueue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->pcmStarted = true;
    self->startPcmListener();
  });
}

void TVCompanionServer::stop() {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->isStarted = false;
    if (self->controlRestartWork) *self->controlRestartWork = true;
    self->controlRestartWork.reset();
    if (self->listener) self->listener->cancel();
    self->listener.reset();
    self->controlPortAtomic = 0;
    self->disconnectAllControlClients();
  });
  pcmQueue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Also a flag on this queue, so a PCM listener failure after stop() re-creates (and
    // re-advertises) nothing.
    self->pcmStarted = false;
    if (self->pcmRestartWork) *self->pcmRestartWork = true;
    self->pcmRestartWork.reset();
    if (self->pcmListener) self->pcmListener->cancel();
    self->pcmListener.reset();
    self->pcmPortAtomic = 0;
    self->stopPcmStreaming();
  });
}

void TVCompanionServer::restartListeners() {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak] {
    auto self = weak.lock();
    if (!self || !self->isStarted) return;
    if (self->controlRestartWork) *self->controlRestartWork = true;
    self->controlRestartWork.reset();
    if (self->listener) self->listener->cancel();
    self->listener.reset();
    self->startControlListener();
  });
  pcmQueue->post([weak] {
    auto self = weak.lock();
    if (!self || !self->pcmStarted) return;
    if (self->pcmRestartWork) *self->pcmRestartWork = true;
    self->pcmRestartWork.reset();
    if (self->pcmListener) self->pcmListener->cancel();
    self->pcmListener.reset();
    self->startPcmListener();
  });
}

void TVCompanionServer::attachDsp(const std::shared_ptr<EQDspProcessor>& processor) {
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  std::weak_ptr<EQDspProcessor> weakDsp = processor;
  pcmQueue->post([weak, weakDsp] {
    auto self = weak.lock();
    if (!self) return;
    self->dsp = weakDsp;
    if (!self->pcmClients.empty()) self->enableCapture();
  });
}

void TVCompanionServer::forgetPairedTVs() {
  pairing->forgetInMemory();
  ++forgetGeneration;
  // The store's removal may wait for a keyring prompt: never on the caller's thread.
  try {
    std::thread([store = pairing] { (void)store->forgetAll(); }).detach();
  } catch (const std::system_error&) {
    // No thread: the tokens stay forgotten for this run and the store keeps its copy.
  }
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak] {
    if (auto self = weak.lock()) self->disconnectAllControlClients();
  });
  pcmQueue->post([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Connections still in their handshake could otherwise finish it with a token that was
    // valid when they read it.
    self->stopPcmStreaming();
  });
}

void TVCompanionServer::pushState(json document) {
  if (!document.is_object()) return;
  document["type"] = "state";
  std::string text;
  try {
    text = document.dump();  // strict: a text that is not UTF-8 drops the document
  } catch (const json::exception&) {
    return;
  }
  text.push_back('\n');
  auto line = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak, line] {
    auto self = weak.lock();
    if (!self) return;
    self->latestStateData = line;
    self->broadcastToAuthorized(line, /*isTelemetry=*/false);
  });
}

void TVCompanionServer::sendTelemetry(const EQDspProcessor::TelemetrySnapshot& snapshot) {
  if (clientCountAtomic.load() <= 0) return;
  if (pcmClientCountAtomic.load() >= 1) return;
  const double now = clock.uptimeSeconds();
  // A microsecond of slack: 30 ms measured between two uptimes is not exact in binary.
  if (now - lastTelemetrySendTime < kTelemetryIntervalSeconds - 1e-6) return;
  lastTelemetrySendTime = now;
  std::string text = companion::telemetryLine(snapshot);
  auto line = std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
  std::weak_ptr<TVCompanionServer> weak = weak_from_this();
  queue->post([weak, line] {
    auto self = weak.lock();
    if (!self || self->clients.empty()) return;
    self->broadcastToAuthorized(line, /*isTelemetry=*/true);
  });
}

}  // namespace vornek
