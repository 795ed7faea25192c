/*
 * Computes the test signals and carries out the controls that set up a simulation: devices,
 * processes, default devices and injected failures. The controls change the shared records under
 * `mutex`. When a device is added or removed, the listener posts are gathered under the lock and
 * called after it is released, because `mutex` is not recursive and the code they reach may call
 * the HAL again.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/hal/sim_hal_internal.h"

namespace vornek {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

float SimHal::Signal::sample(double t, int channel) const {
  switch (kind) {
    case Kind::silence:
      return 0.0f;
    case Kind::tone:
      return float(amplitude * std::sin(kTwoPi * frequency * t));
    case Kind::music: {
      // Four chords of three partials over a bass note, each struck every 0.75 s with a decay,
      // the right channel a little behind: busy enough to move every meter and spectrum band.
      static constexpr double kRoots[4] = {220.0, 174.61, 261.63, 196.0};
      const double bar = 0.75;
      // The floor and the double modulo keep negative times valid too: t = 1.0 gives index 1,
      // local 0.25 and root 174.61, while t = -0.1 gives index -1, local 0.65 and root 196.
      const int64_t index = int64_t(std::floor(t / bar));
      const double local = t - double(index) * bar;
      const double root = kRoots[((index % 4) + 4) % 4];
      const double env = std::exp(-2.5 * local);
      // The delay goes into the sine phases alone; both channels share the root and the envelope,
      // so they change chords together.
      const double shift = channel == 0 ? 0.0 : 0.0007;
      const double tt = t - shift;
      double v = 0.5 * std::sin(kTwoPi * root * 0.5 * tt) +
                 env * (std::sin(kTwoPi * root * tt) + 0.6 * std::sin(kTwoPi * root * 1.25 * tt) +
                        0.45 * std::sin(kTwoPi * root * 1.5 * tt) +
                        0.2 * std::sin(kTwoPi * root * 4.0 * tt));
      // 2.75 is the sum of the weights, 0.5 + 1 + 0.6 + 0.45 + 0.2, so the peak stays within
      // amplitude.
      return float(amplitude * v / 2.75);
    }
  }
  return 0.0f;
}

// ---------------------------------------------------------------------------------------------
// Simulation controls

AudioObjectID SimHal::addDevice(DeviceConfig config) {
  std::vector<std::function<void()>> posts;
  AudioObjectID id;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto d = std::make_unique<DeviceRec>();
    d->id = id = nextObjectID++;
    // With 0 frames every block would be due at the same time and advanceTo() would not finish;
    // the negated test below also catches a NaN rate.
    if (config.bufferFrameSize == 0) config.bufferFrameSize = 512;
    if (!(config.nominalRate > 0)) config.nominalRate = 48000;
    for (size_t i = 0; i < config.outputStreamLatencies.size(); ++i) {
      d->streamIDs.push_back(nextObjectID++);
    }
    // 44100 Hz at +40 ppm runs at 44101.764 Hz. The clock and the recording share this rate and
    // start time, so their frame numbers agree.
    const double rate = config.nominalRate * (1.0 + config.clockDriftPpm * 1e-6);
    d->clocked =
        std::make_shared<Clocked>(id, Clocked::Kind::device, rate, config.bufferFrameSize, nowNs);
    d->clocked->inputSignal = config.inputSignal;
    d->clocked->layoutBuffers(config.inputChannels, config.outputChannels);
    if (std::any_of(config.outputChannels.begin(), config.outputChannels.end(),
                    [](uint32_t c) { return c > 0; })) {
      // At least one frame, since the ring takes frame numbers modulo its capacity; 12 s at 48000
      // Hz keeps 576000 frames.
      auto cap = uint64_t(std::max(1.0, options.recordSeconds * rate));
      d->recording = std::make_shared<RecordingRing>(rate, nowNs, cap);
      d->clocked->recording = d->recording;
    }
    d->config = std::move(config);
    devices.emplace(id, std::move(d));
    posts = listenerPosts(SystemProperty::devices);
    chooseDefaults(posts);
  }
  for (auto& p : posts) p();
  return id;
}

void SimHal::removeDevice(const std::string& uid) {
  std::vector<std::function<void()>> posts;
  std::unique_ptr<DeviceRec> doomed;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->second->config.uid == uid) {
        doomed = std::move(it->second);
        devices.erase(it);
        break;
      }
    }
    if (!doomed) return;
    posts = listenerPosts(SystemProperty::devices);
    chooseDefaults(posts);
  }
  // The advancing thread may still hold this clock, so destroying the record does not by itself
  // stop the callbacks.
  silence(*doomed->clocked);
  // Done outside `mutex`: dropping the last reference joins the I/O thread, which may be waiting
  // for `mutex` in runBlock().
  doomed.reset();
  for (auto& p : posts) p();
}

bool SimHal::setDefaultOutput(const std::string& uid) {
  auto id = deviceID(uid);
  return id && setDefaultOutputDevice(*id) == kNoErr;
}

bool SimHal::setDefaultInput(const std::string& uid) {
  std::lock_guard<std::mutex> guard(mutex);
  for (const auto& [id, d] : devices) {
    if (d->config.uid == uid) {
      defaultInput = id;
      return true;
    }
  }
  return false;
}

std::optional<AudioObjectID> SimHal::deviceID(const std::string& uid) const {
  std::lock_guard<std::mutex> guard(mutex);
  for (const auto& [id, d] : devices) {
    if (d->config.uid == uid) return id;
  }
  for (const auto& [id, a] : aggregates) {
    if (a->description.uid == uid) return id;
  }
  return std::nullopt;
}

AudioObjectID SimHal::addProcess(ProcessConfig config) {
  std::lock_guard<std::mutex> guard(mutex);
  auto p = std::make_unique<ProcessRec>();
  p->objectID = nextObjectID++;
  p->config = std::move(config);
  AudioObjectID id = p->objectID;
  // Adding a pid again replaces its record, and the new one has a new object ID.
  processes[p->config.pid] = std::move(p);
  return id;
}

void SimHal::removeProcess(pid_t pid) {
  std::lock_guard<std::mutex> guard(mutex);
  processes.erase(pid);
}

void SimHal::injectFailure(Op op, OSStatus status, std::optional<AudioObjectID> object, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> guard(mutex);
  failures.push_back(FailureRec{op, status, object, times});
}

void SimHal::clearFailures() {
  std::lock_guard<std::mutex> guard(mutex);
  failures.clear();
}

void SimHal::populateDemo() {
  // Added first so that on an empty simulation it becomes the default output, which both processes
  // below follow through their empty outputUID.
  DeviceConfig speakers;
  speakers.uid = "sim.builtin.speakers";
  speakers.name = "Built-in Speakers";
  speakers.transport = kTransportBuiltIn;
  speakers.latencyFrames = 400;
  speakers.safetyOffsetFrames = 100;
  addDevice(speakers);

  DeviceConfig headphones;
  headphones.uid = "sim.usb.headphones";
  headphones.name = "USB Headphones";
  headphones.transport = kTransportUSB;
  headphones.nominalRate = 44100;
  headphones.bufferFrameSize = 256;
  headphones.clockDriftPpm = 40;
  addDevice(headphones);

  DeviceConfig tv;
  tv.uid = "sim.airplay.tv";
  tv.name = "Living Room TV";
  tv.transport = kTransportAirPlay;
  tv.nominalRate = 44100;
  tv.latencyFrames = 77175;  // 1.75 s, as AirPlay receivers buffer
  tv.aggregatable = false;
  tv.clockDriftPpm = -60;
  addDevice(tv);

  DeviceConfig mic;
  mic.uid = "sim.builtin.mic";
  mic.name = "Built-in Microphone";
  mic.transport = kTransportBuiltIn;
  // The defaults describe one stereo output; clearing both lists leaves a device with no streams
  // and no recording.
  mic.outputChannels = {};
  mic.outputStreamLatencies = {};
  mic.inputChannels = {1};
  addDevice(mic);

  addProcess(ProcessConfig{4101, "org.example.player", Signal{Signal::Kind::music, 0, 0.5}, ""});
  addProcess(ProcessConfig{4102, "org.example.chime", Signal{Signal::Kind::tone, 880, 0.03}, ""});
}

}  // namespace vornek
