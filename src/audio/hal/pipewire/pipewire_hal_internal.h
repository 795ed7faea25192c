#pragma once

// Declarations shared by the files of the PipeWire backend, and by nothing else.

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/hal/object_ids.h"
#include "audio/hal/pipewire/pipewire_hal.h"
#include "audio/hal/system_listeners.h"

namespace vornek {

namespace pw_internal {

using Properties = std::map<std::string, std::string>;

bool startsWith(const std::string& text, const std::string& prefix);
std::string get(const Properties& props, const char* key);
Properties fromDict(const spa_dict* dict);
// The "name" of a metadata value such as { "name": "alsa_output.pci-0000_00_1f.3" }.
std::string jsonName(const char* value);
}  // namespace pw_internal

struct PipeWireHal::Impl {
  using Properties = pw_internal::Properties;

  struct Node;
  struct Port;
  struct Tap;
  struct Aggregate;
  struct Proc;
  struct Link;
  struct Card;

  Impl(PipeWireHal& hal, const Options& options);
  ~Impl();

  PipeWireHal& hal;
  const Options& options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_loop* dataLoop = nullptr;  // where real-time filters and streams run

  // Everything below is guarded by the thread loop's lock.
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{}, registryListener{};
  pw_metadata* metadata = nullptr;  // "default"
  pw_proxy* metadataProxy = nullptr;
  spa_hook metadataListener{};
  uint32_t metadataId = SPA_ID_INVALID;
  pw_metadata* settings = nullptr;  // "settings": the graph's clock
  spa_hook settingsListener{};
  uint32_t clockRate = 48000;
  uint32_t clockQuantum = 1024;
  bool stopping = false;
  bool lost = false;        // the connection broke; a reconnect is scheduled
  bool cacheReady = false;  // the first two round trips after connecting are done
  int initialSync = -1;     // sequence of the round trip in flight while connecting
  int syncRounds = 0;
  int lastDone = -1;        // sequence of the newest answered round trip
  uint64_t generation = 0;  // counts connections
  uint64_t cleanedGeneration = 0;
  spa_source* reconnectTimer = nullptr;

  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // by global id
  std::map<uint32_t, std::unique_ptr<Port>> ports;  // by global id
  std::map<uint32_t, std::unique_ptr<Card>> cards;  // PipeWire devices, by global id
  std::string defaultSink, defaultSource;           // node names
  std::map<uint32_t, Properties> targets;           // "default" metadata entries by subject

  ObjectIds objectIds;
  uint64_t nextHandle = 1;
  std::map<AudioObjectID, std::unique_ptr<Tap>> taps;
  std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates;
  std::map<IOProcID, std::unique_ptr<Proc>> procs;
  SystemListeners listeners;

  // Connection.
  bool ensureReady();
  void connect();
  void disconnect();
  void connectionLost();
  void scheduleReconnect();
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool roundTrip();
  void notify(SystemProperty property);
  void cleanupStale(const std::string& deadOwner);

  // Registry (loop thread).
  void globalAdded(uint32_t id, uint32_t permissions, const char* type, uint32_t version,
                   const spa_dict* props);
  void globalRemoved(uint32_t id);
  void nodeInfo(Node& node, const pw_node_info* info);
  void metadataProperty(uint32_t subject, const char* key, const char* type, const char* value);

  // Lookups.
  AudioObjectID idFor(const std::string& key) { return objectIds.idFor(key); }
  Node* deviceNode(AudioObjectID id);
  Node* nodeByName(const std::string& name);
  Tap* findTap(AudioObjectID id);
  Tap* findTapByUUID(const std::string& uuid);
  Aggregate* findAggregate(AudioObjectID id);
  Proc* findProc(AudioObjectID device, IOProcID proc);
  bool isDevice(const Node& node) const;
  bool isOurs(const Node& node) const;
  uint32_t channelsOf(const Node& node) const;
  std::vector<std::string> positionsOf(const Node& node) const;
  uint32_t rateOf(const Node& node) const;
  std::vector<Port*> portsOf(uint32_t node, pw_direction direction, bool monitor);

  // Taps.
  bool tapExcludes(const Tap& tap, const Node& stream) const;
  void considerStream(Node& stream);
  void engageTap(Tap& tap);
  void releaseTap(Tap& tap);
  void clearTarget(uint32_t subject);
  // The graph stopped running the tap (nothing plays): each route reading it is handed one
  // block of silence, so that meters and the spectrum settle instead of freezing on the last
  // sound.
  void tapWentIdle(const Node& tapNode);

  // Routes.
  OSStatus startProc(Proc& proc);
  void stopProc(Proc& proc);
  OSStatus startFilter(Proc& proc);
  OSStatus startStream(Proc& proc);
  bool linkPorts(Proc& proc, uint32_t fromNode, const std::vector<Port*>& from, uint32_t toNode,
                 const std::vector<Port*>& to);
  void barrier();
};

struct PipeWireHal::Impl::Node {
  Impl* impl = nullptr;
  uint32_t id = 0;
  uint64_t serial = 0;
  std::string mediaClass;
  Properties props;
  pw_proxy* proxy = nullptr;
  spa_hook proxyListener{}, objectListener{};
  bool infoSeen = false;
  bool announced = false;  // counted in the device list the listeners were told about
  pw_node_state state = PW_NODE_STATE_SUSPENDED;
};

struct PipeWireHal::Impl::Card {
  Impl* impl = nullptr;
  uint32_t id = 0;
  Properties props;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

struct PipeWireHal::Impl::Port {
  uint32_t id = 0;
  uint32_t node = 0;
  pw_direction direction = PW_DIRECTION_INPUT;
  std::string name;
  std::string channel;
  bool monitor = false;
};

struct PipeWireHal::Impl::Tap {
  AudioObjectID id = 0;
  TapDescription description;
  std::set<pid_t> excludedPids;
  uint64_t generation = 0;
  std::string nodeName;
  pw_proxy* proxy = nullptr;
  spa_hook proxyListener{};
  uint32_t boundId = SPA_ID_INVALID;
  uint32_t rate = 48000;
  int readers = 0;
  bool engaged = false;
  std::set<uint32_t> moved;  // stream nodes whose target we set to the tap
};

struct PipeWireHal::Impl::Aggregate {
  AudioObjectID id = 0;
  AggregateDescription description;
  AudioObjectID tap = 0;
  std::string clockSink;  // node name; empty for a tap-only aggregate
};

struct PipeWireHal::Impl::Link {
  pw_thread_loop* loop = nullptr;  // woken when the link is bound or refused
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  uint32_t boundId = SPA_ID_INVALID;
  bool failed = false;
};

struct PipeWireHal::Impl::Proc : IOBlockBuffers {
  enum class Kind { duplex, recordOnly, playbackOnly, capture };

  Impl* impl = nullptr;
  IOProcID id = 0;
  AudioObjectID device = 0;
  IOBlock block;
  Kind kind = Kind::recordOnly;
  AudioObjectID tap = 0;
  std::string node;  // the device node (sink or source) by name
  uint32_t rate = 48000;
  uint32_t inChannels = 0, outChannels = 0;
  std::vector<std::string> inPositions, outPositions;

  std::vector<void*> inPorts, outPorts;  // pw_filter port data

  pw_filter* filter = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::vector<std::unique_ptr<Link>> links;
  std::atomic<bool> active{false};  // read by the data thread: the block may run
  bool started = false;
  bool failed = false;
  bool counted = false;  // counted in the tap's readers
};

// Every public operation: the instance's mutex, then the thread loop's lock.
class PwLocked {
 public:
  PwLocked(std::mutex& api, pw_thread_loop* loop) : apiGuard(api), loop(loop) {
    pw_thread_loop_lock(loop);
  }
  ~PwLocked() { pw_thread_loop_unlock(loop); }
  PwLocked(const PwLocked&) = delete;
  PwLocked& operator=(const PwLocked&) = delete;

 private:
  std::lock_guard<std::mutex> apiGuard;
  pw_thread_loop* loop;
};

}  // namespace vornek
