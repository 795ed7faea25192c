#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/companion_clock.h"
#include "companion/companion_pairing_store.h"
#include "companion/companion_protocol.h"
#include "dsp/eq_dsp_processor.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace vornek {

class CredentialStore;
class UserDefaults;
namespace net {
class Connection;
class Listener;
}  // namespace net

// Serves the TV companion apps on the local network.
//
// Two TCP services, both plain TCP (no TLS) with newline-delimited compact JSON where text is
// exchanged:
// - control ("_vornek-eq._tcp"): the server sends {"type":"challenge","nonce","macId","v":1};
//   a paired TV answers {"type":"hello","clientId","proof"[,"clientNonce"]} with
//   proof = computeProof(token, nonce, kControlRoleLabel) and gets {"type":"authOK"[,"proof"]}
//   (the optional proof is computeProof(token, clientNonce, kServerRoleLabel)) or
//   {"type":"authFailed"} and a close. A new TV sends {"type":"pairRequest","clientId","code"
//   [,"name"]} instead and, once the user approves, gets {"type":"paired","token":hex}; the
//   connection is then authorised. {"type":"pairBusy"} and {"type":"pairDenied"} end it.
//   An authorised TV then receives the latest {"type":"state",…} document and, while no TV
//   streams audio, {"type":"telemetry","h","s","p"} lines; every line it sends becomes a
//   RemoteCommand for the application.
// - PCM ("_vornek-eq-pcm._tcp"): the same challenge line; the TV answers one hello line with
//   proof = computeProof(token, nonce, kPcmRoleLabel) and then receives "FPQE" packets back to
//   back (tv_pcm_packet.h: 12-byte little-endian header of magic, sample rate, frame count; then
//   interleaved float32 stereo frames), taken from the processor's PCM tap. A failed hello is
//   closed without a word.
//
// Limits: 4 control connections; 4 PCM connections in handshake or streaming, 2 streaming;
// 15 s to finish a handshake; one pairing request at a time, answered within 120 s, 10 s of
// refusals after a denial. Per TV the server keeps at most 48 PCM packets unsent (a slower TV
// misses packets, the others do not wait for it); on the control channel telemetry skips a TV
// whose earlier sends have not finished, only the newest unsent state document is kept, and a
// TV with more than kMaxUnsentControlBytes unsent is closed.
//
// testing/companion_test_client.h is a blocking loopback TV for tests and tools: connect,
// read the challenge, sendHello with a token, read lines or "FPQE" packets.
//
// Threading: the public methods may be called from any thread and return at once. Control-side
// state lives on `queue` ("com.zentrolabs.eq.tvcompanion"), PCM-side state on `pcmQueue`
// ("com.zentrolabs.eq.tvcompanion.pcm"); the callbacks always run on the main loop. The
// credential store is only ever called on threads of its own: a keyring that asks the user for
// a password can take minutes, and meanwhile every other TV must still get its challenge, its
// state and its audio. A token lookup that has not answered after kCredentialLookupSeconds
// fails that one hello; an approved pairing answers "paired" once the store has kept the token.
// Every handler, completion and delayed task holds the server weakly, so the server may be
// destroyed from any thread, one of its own queue tasks included.
class TVCompanionServer : public std::enable_shared_from_this<TVCompanionServer> {
 public:
  // A TV message: its "type" and the whole object as received ("type" included).
  struct RemoteCommand {
    std::string type;
    nlohmann::json payload;
  };
  // Takes true to approve; callable from any thread, any number of times: only the first call,
  // or the server's own 120 s time-out if it comes first, counts.
  using PairDecision = std::function<void(bool approved)>;

  struct Options {
    // The uptime and the timeouts; the system clock when null. Must outlive the server.
    CompanionClock* clock = nullptr;
    // The name in the DNS-SD instance names; the computer's name when empty.
    std::string hostName;
    // Off in tests that connect to the listeners' ports directly.
    bool advertise = true;
  };

  static std::shared_ptr<TVCompanionServer> create(MainLoop& mainLoop,
                                                   std::shared_ptr<UserDefaults> defaults,
                                                   std::shared_ptr<CredentialStore> credentials,
                                                   Options options);
  ~TVCompanionServer();
  TVCompanionServer(const TVCompanionServer&) = delete;

  // Drops `server` and, unless called from one of the server's own queues, returns only once
  // no task holds it any more: a completion that was running meanwhile may have held the last
  // reference and still be posting to the main loop. After this the main loop and the clock it
  // was given may be destroyed.
  static void release(std::shared_ptr<TVCompanionServer>& server);
  TVCompanionServer& operator=(const TVCompanionServer&) = delete;

  // --- Callbacks, set on the main thread (before start()); they run on the main loop. ---
  void setOnRemoteCommand(std::function<void(const RemoteCommand&)> callback);
  // Number of authorised control connections; the same value may repeat.
  void setOnClientCountChange(std::function<void(int)> callback);
  // Number of streaming PCM connections.
  void setOnPcmClientCountChange(std::function<void(int)> callback);
  // A TV asks to pair: show its name and code, answer through the decision.
  void setOnPairRequest(
      std::function<void(const std::string& name, const std::string& code, PairDecision)> cb);

  // --- Operations ---
  // Starts both listeners (and advertisements). Call once, after the callbacks and attachDsp.
  void start();
  // Closes both listeners and every connection; nothing restarts afterwards.
  void stop();
  // Re-creates both listeners (after the computer woke); open connections stay. Does nothing
  // after stop().
  void restartListeners();
  // The processor whose TV capture ring feeds the PCM stream; held weakly.
  void attachDsp(const std::shared_ptr<EQDspProcessor>& dsp);
  // Forgets every pairing now (no token is accepted from here on; the credential store is
  // told on a thread of its own), then closes every TV connection. The listeners keep running.
  void forgetPairedTVs();
  // Stores the document as the latest state (its "type" becomes "state") and sends it to every
  // authorised TV. A document that cannot be serialised is dropped.
  void pushState(nlohmann::json document);
  // Sends the telemetry line to the authorised TVs: at most every 30 ms, only while a TV is
  // authorised and none streams audio. Called from one thread (the main thread's tick).
  void sendTelemetry(const EQDspProcessor::TelemetrySnapshot& snapshot);

  // Any thread.
  int clientCount() const { return clientCountAtomic.load(); }
  int pcmClientCount() const { return pcmClientCountAtomic.load(); }

  // The listeners' ports once they are started (0 while none); for tests and the receiver tool.
  uint16_t controlPort() const { return controlPortAtomic.load(); }
  uint16_t pcmPort() const { return pcmPortAtomic.load(); }
  const std::string& macId() const { return pairing->macId(); }

  // --- Limits and times ---
  static constexpr size_t kMaxControlConnections = 4;
  static constexpr size_t kMaxPcmConnections = 4;
  static constexpr size_t kMaxPcmStreams = 2;
  static constexpr double kHandshakeTimeoutSeconds = 15;
  static constexpr double kPairTimeoutSeconds = 120;
  static constexpr double kPairCooldownSeconds = 10;
  static constexpr double kListenerRestartSeconds = 2;
  static constexpr double kTelemetryIntervalSeconds = 0.03;
  static constexpr size_t kPcmHelloMaxBytes = 2048;
  static constexpr int kPcmMaxInFlight = 48;
  static constexpr int kPcmPacketsPerTick = 6;
  static constexpr size_t kPcmMaxFrames = 1024;
  // The kernel's share of a PCM connection's backlog (doubled by Linux: 128 KiB, about 0.3 s
  // at 48 kHz; a LAN's bandwidth-delay product is a few KiB). With autotuning it could grow to
  // megabytes, seconds of stale audio, before the 48-packet limit lets a slow TV skip.
  static constexpr int kPcmSendBufferBytes = 64 * 1024;
  // A TV that lets more than this pile up unsent on its control connection (sends not yet
  // taken by the kernel plus the held state) is closed; one line to a TV with nothing
  // outstanding always goes. With telemetry skipped and only the newest state kept while a TV
  // is behind, only a peer that has stopped reading gets there.
  static constexpr size_t kMaxUnsentControlBytes = 4 << 20;
  // A token lookup still unanswered after this fails its hello: a keyring waiting for its
  // password at login must not leave the TV hanging until the handshake's own time-out.
  static constexpr double kCredentialLookupSeconds = 5;
  // Lookups waiting for the credential store at once; a hello beyond them fails at once, so
  // a peer reconnecting in a loop against a stuck keyring cannot pile up threads.
  static constexpr int kMaxCredentialLookups = 8;
  // How long an approved pairing waits for the store to keep its token before it is denied;
  // as long as the user has to answer the pairing itself, since the keyring may be asking
  // them to choose a password.
  static constexpr double kCredentialWriteSeconds = kPairTimeoutSeconds;

  // --- For fuzzing and tests: the line handlers without sockets. ---
  // Runs one control line on `queue` (and waits) as if it came from a connection of its own,
  // authorised or not; what the server would send to that connection is dropped. The
  // connection stays until the next call. A hello's token lookup answers later, on `queue`.
  void handleControlLineForTesting(std::string_view line, bool authorized);
  // What the PCM hello check yields for a line and the connection's nonce: the normalised
  // clientId, or nothing. Waits for the credential store.
  std::optional<std::string> validatePcmHello(std::string_view line, std::string_view nonce);

 private:
  TVCompanionServer(MainLoop& mainLoop, std::shared_ptr<UserDefaults> defaults,
                    std::shared_ptr<CredentialStore> credentials, Options options);

  using ConnectionPtr = std::shared_ptr<net::Connection>;
  using Id = uint64_t;

  struct ControlClient {
    ConnectionPtr connection;  // null for the testing hook's connection
    companion::LineFramer framer;
    std::optional<std::string> challenge;  // until authorised
    bool authorized = false;
    // Its hello or pairing waits for the credential store: the lines after it stay in the
    // framer and nothing more is read (so a TV's backlog stays in its socket) until then.
    bool checking = false;
    bool receiving = false;  // a receive is outstanding
    std::string clientId;    // once authorised
    size_t unsentBytes = 0;
    // The newest state line held back while earlier sends are unfinished.
    std::shared_ptr<const std::vector<uint8_t>> heldState;
  };

  // Held by the application's decision callback and the clock, which may outlive the server:
  // so no connection in here, only its identity.
  struct PairRequest {
    Id id;
    std::string clientId;
    std::string name;
    std::shared_ptr<bool> decided;  // queue only
  };

  struct PendingPcm {
    ConnectionPtr connection;
    std::string nonce;
    std::string buffer;
  };
  struct PcmClient {
    ConnectionPtr connection;
    std::string clientId;
    int inFlight = 0;
  };

  // Control side (queue).
  void startControlListener();
  void acceptControlConnection(ConnectionPtr connection);
  void readControl(Id id);
  // After the store has answered: the lines held meanwhile, then reading again.
  void resumeControl(Id id);
  void handleControlBytes(Id id, const uint8_t* data, size_t size);
  void handleControlLine(const std::string& line, Id id);
  void handleHello(const nlohmann::json& message, Id id);
  void finishHello(Id id, const std::string& clientId, const std::string& proof,
                   const std::optional<std::string>& clientNonce,
                   const std::optional<std::vector<uint8_t>>& token);
  void finishPairing(const PairRequest& request, std::optional<CompanionPairingStore::Pairing>);
  void handlePairRequest(const nlohmann::json& message, Id id);
  void applyPairDecision(bool approved, const PairRequest& request);
  void checkHandshake(Id id);
  void removeControlClient(Id id);
  void evictDuplicateClient(const std::string& clientId, Id except);
  void authorizeClient(Id id, const nlohmann::json& reply);
  void publishClientCount();
  void disconnectAllControlClients();
  // Removes the connection, sends a final reply and closes it once the reply has left.
  void closeWithReply(Id id, const nlohmann::json& reply);
  void sendControl(Id id, std::shared_ptr<const std::vector<uint8_t>> bytes);
  bool overUnsentLimit(const ControlClient& client, size_t adding) const;
  void closeStalled(Id id);
  void sendStateTo(Id id, const std::shared_ptr<const std::vector<uint8_t>>& line);
  void broadcastToAuthorized(const std::shared_ptr<const std::vector<uint8_t>>& line,
                             bool isTelemetry);

  // PCM side (pcmQueue).
  void startPcmListener();
  void acceptPcmConnection(ConnectionPtr connection);
  void readPcmHello(Id id);
  struct PcmHello {
    std::string clientId, proof;
  };
  static std::optional<PcmHello> parsePcmHello(std::string_view line);
  void finishPcmHello(Id id, const PcmHello& hello,
                      const std::optional<std::vector<uint8_t>>& token);
  void registerPcmClient(Id id, ConnectionPtr connection, std::string clientId);
  void discardPcmInput(Id id);
  void evictDuplicatePcmClient(const std::string& clientId, Id except);
  void removePcmClient(Id id);
  void publishPcmClientCount();
  void startPcmTimer();
  void pumpPcm();
  void stopPcmStreaming();
  void enableCapture();

  // Credential work: `work` runs on a thread of its own with the pairing store and returns
  // what to do on `on` with its answer; if none has come within `bound` seconds, `timedOut`
  // runs there instead. Exactly one of the two runs (neither once the server is gone). False,
  // with nothing started, when the thread cannot be made or `capped` and
  // kMaxCredentialLookups are already waiting.
  using CredentialWork =
      std::function<std::function<void(TVCompanionServer&)>(CompanionPairingStore&)>;
  bool withCredentials(SerialQueue& on, double bound, bool capped, CredentialWork work,
                       std::function<void(TVCompanionServer&)> timedOut);
  // The token of clientId, or nothing (unknown, store too slow, forgotten meanwhile), on `on`.
  void lookupToken(
      SerialQueue& on, const std::string& clientId,
      std::function<void(TVCompanionServer&, const std::optional<std::vector<uint8_t>>&)> done);

  // Delayed work on a queue through the clock, holding the server weakly.
  void after(SerialQueue& on, double seconds, std::function<void(TVCompanionServer&)> work);

  // What differs between the control and the PCM listener; both are re-created
  // kListenerRestartSeconds after a failure while their side is started.
  struct ListenerSlot {
    std::unique_ptr<SerialQueue> TVCompanionServer::*queue;
    std::shared_ptr<net::Listener> TVCompanionServer::*listener;
    std::atomic<uint16_t> TVCompanionServer::*port;
    bool TVCompanionServer::*started;
    std::shared_ptr<bool> TVCompanionServer::*restartWork;  // true once cancelled
    void (TVCompanionServer::*accept)(ConnectionPtr);
    void (TVCompanionServer::*restart)();
  };
  static const ListenerSlot kControlSlot;
  static const ListenerSlot kPcmSlot;
  // On the slot's queue: connects a new listener's handlers, starts it and keeps it.
  void adoptListener(const ListenerSlot& slot, std::shared_ptr<net::Listener> created);
  void onMain(std::function<void(TVCompanionServer&)> work);
  std::string challengeLine(const std::string& nonce) const;
  std::string hostNameForServices() const;

  MainLoop& mainLoop;
  CompanionClock& clock;
  const Options options;
  // Before everything bound to them, so they are destroyed last; the destructor hands them to
  // another thread when it runs on one of them.
  std::unique_ptr<SerialQueue> queue;
  std::unique_ptr<SerialQueue> pcmQueue;
  // Shared with the credential threads, which may outlive the server.
  const std::shared_ptr<CompanionPairingStore> pairing;
  const std::shared_ptr<std::atomic<int>> credentialLookups = std::make_shared<std::atomic<int>>(0);
  // Counts forgetPairedTVs calls: a lookup that started before one answers nothing.
  std::atomic<uint64_t> forgetGeneration{0};

  mutable std::mutex callbackLock;                            // short, never nested
  std::function<void(const RemoteCommand&)> onRemoteCommand;  // guarded by callbackLock
  std::function<void(int)> onClientCountChange;               // guarded by callbackLock
  std::function<void(int)> onPcmClientCountChange;            // guarded by callbackLock
  std::function<void(const std::string&, const std::string&, PairDecision)>
      onPairRequest;  // guarded by callbackLock

  std::atomic<int> clientCountAtomic{0};
  std::atomic<int> pcmClientCountAtomic{0};
  std::atomic<uint16_t> controlPortAtomic{0};
  std::atomic<uint16_t> pcmPortAtomic{0};
  double lastTelemetrySendTime = 0;  // the sendTelemetry caller's thread only

  // Queue only.
  std::shared_ptr<net::Listener> listener;
  bool isStarted = false;
  std::shared_ptr<bool> controlRestartWork;  // true once cancelled
  std::map<Id, ControlClient> clients;
  bool pairPending = false;
  double pairCooldownUntil = 0;
  std::shared_ptr<const std::vector<uint8_t>> latestStateData;
  Id testingClient = 0;

  // pcmQueue only.
  std::shared_ptr<net::Listener> pcmListener;
  bool pcmStarted = false;
  std::shared_ptr<bool> pcmRestartWork;  // true once cancelled
  std::map<Id, PendingPcm> pcmPending;
  std::map<Id, PcmClient> pcmClients;
  TaskHandle pcmTimer;
  std::weak_ptr<EQDspProcessor> dsp;
};

}  // namespace vornek
