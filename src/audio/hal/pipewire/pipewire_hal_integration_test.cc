// PipeWireHal's tap and in-graph route against the private PipeWire of scripts/start-pipewire:
// what reaches the output is continuous (no cycle dropped, repeated or padded with silence),
// it is late by at most one cycle of the graph, and the applications go back to the default
// output when the tap goes.
//
// Both measurements record with one pw-record node whose two ports are linked by hand: left to
// the tap's monitor (what the applications play, before the route), right to the speakers'
// monitor (after it). Both ports are read in the same cycle, so the two channels line up
// sample for sample; a glitch of the player or the recorder on a loaded machine shows on both
// sides alike, while one of the route shows on the right alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/hal/pipewire/pipewire_hal.h"
#include "testing/pulse_test_support.h"

namespace vornek {
namespace {

using namespace pulsetest;
using namespace std::chrono_literals;

constexpr const char* kSpeakers = "vornek_test_speakers";

// The sink inputs pipewire-pulse shows carry the node name of the sink they play to.
bool streamOn(const std::string& application, const std::string& sinkPrefix) {
  SinkInput in;
  return findStream(application, &in) && in.sink.rfind(sinkPrefix, 0) == 0;
}

class PipeWireRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PipeWireHal::serverAnswers() || !serverAnswers()) {
      GTEST_SKIP() << "no PipeWire server; see scripts/start-pipewire";
    }
    shell(std::string("pactl set-default-sink ") + kSpeakers);
    hal = std::make_unique<PipeWireHal>();
  }

  void TearDown() override {
    if (!hal) return;
    if (proc) {
      hal->stopDevice(aggregate, proc);
      hal->destroyIOProc(aggregate, proc);
    }
    if (aggregate) hal->destroyAggregateDevice(aggregate);
    if (tap) hal->destroyProcessTap(tap);
  }

  // The tap and a route on the speakers whose block copies the tap to the output unchanged and
  // notes the longest cycle it saw.
  void startCopyRoute() {
    TapDescription t;
    t.name = PipeWireHal::kTapDescription;
    t.uuid = "route-test-tap";
    auto created = hal->createProcessTap(t);
    ASSERT_TRUE(created.ok());
    tap = created.value;
    AggregateDescription a;
    a.name = "VORNEK EQ Engine";
    a.uid = "com.zentrolabs.eq.aggregate.route-test";
    a.clockDeviceUID = a.mainSubdeviceUID = kSpeakers;
    a.subdevices = {{kSpeakers, false}};
    a.taps = {{t.uuid, true}};
    auto made = hal->createAggregateDevice(a);
    ASSERT_TRUE(made.ok());
    aggregate = made.value;
    auto longest = longestCycle;
    auto silent = silentBlocks;
    auto registered = hal->createIOProc(
        aggregate, [longest, silent](const AudioBufferList& in, AudioBufferList& out) {
          const AudioBuffer& src = in.buffers[0];
          AudioBuffer& dst = out.buffers[0];
          const uint32_t frames = src.dataByteSize / (sizeof(float) * src.numberChannels);
          if (frames > longest->load()) longest->store(frames);
          // The settling block: longer than any cycle of the graph (2048 frames at most).
          if (frames == 4096 && std::all_of(src.data, src.data + frames * src.numberChannels,
                                            [](float v) { return v == 0.f; })) {
            silent->fetch_add(1);
          }
          for (uint32_t i = 0; i < frames; ++i) {
            for (uint32_t c = 0; c < dst.numberChannels; ++c) {
              dst.data[i * dst.numberChannels + c] =
                  src.data[i * src.numberChannels + std::min(c, src.numberChannels - 1)];
            }
          }
        });
    ASSERT_TRUE(registered.ok());
    proc = registered.value;
    ASSERT_EQ(hal->startDevice(aggregate, proc), kNoErr);
  }

  // Interleaved stereo at 48 kHz: left before the route, right after it.
  std::vector<float> recordBeforeAndAfter(std::chrono::seconds length) {
    const std::string wav = testing::TempDir() + "/vornek_route_probe.wav";
    std::remove(wav.c_str());
    auto recorder = std::make_unique<Background>(
        "pw-record --rate 48000 --channels 2 --format f32 -P '{ node.name = vornek_route_probe "
        "node.autoconnect = false }' " +
        wav);
    const bool up = waitFor(
        [] { return shell("pw-link -i").find("vornek_route_probe:input_FL") != std::string::npos; },
        10s);
    if (!up) return {};
    shell("pw-link " + hal->tapNodeName(tap) + ":monitor_FL vornek_route_probe:input_FL");
    shell(std::string("pw-link ") + kSpeakers + ":monitor_FL vornek_route_probe:input_FR");
    std::this_thread::sleep_for(length + 500ms);
    recorder.reset();  // SIGTERM: pw-record closes the file
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(wav.c_str());
    const size_t data = bytes.find("data");
    if (data == std::string::npos) return {};
    std::vector<float> take((bytes.size() - data - 8) / 8 * 2);
    std::memcpy(take.data(), bytes.data() + data + 8, take.size() * 4);
    // The first half second: the two ports are linked one after the other.
    take.erase(take.begin(), take.begin() + std::min<std::ptrdiff_t>(48000, take.size()));
    return take;
  }

  std::unique_ptr<PipeWireHal> hal;
  AudioObjectID tap = 0, aggregate = 0;
  IOProcID proc = 0;
  std::shared_ptr<std::atomic<uint32_t>> longestCycle = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<int>> silentBlocks = std::make_shared<std::atomic<int>>(0);
};

// A sine through the route for ten seconds: after the route every sample follows from the two
// before it (x[n+1] = 2cos(w)x[n] - x[n-1]) wherever it does before the route, no run of exact
// zeros appears that the player did not play, and the copy route hands over every sample
// unchanged, in the same cycle.
TEST_F(PipeWireRouteTest, ASineCrossesTheRouteWithoutGapsAndGoesBackAfter) {
  auto tone = std::make_unique<Background>(toneCommand("ToneApp", 1000, 0.1, 60));
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers); }, 10s));
  startCopyRoute();
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", PipeWireHal::kTapNodePrefix); }, 10s))
      << "the player was not sent to the tap";
  ASSERT_TRUE(waitFor(
      [] { return toneDb(record(std::string(kSpeakers) + ".monitor", 0.3), 0, 1000) > -21; }, 10s))
      << "the tone does not come through the route";

  const std::vector<float> take = recordBeforeAndAfter(10s);
  const size_t frames = take.size() / 2;
  ASSERT_GT(frames, size_t(8 * 48000)) << "the recorder delivered too little";
  const double k = 2 * std::cos(2 * M_PI * 1000 / 48000);
  auto broken = [&](int side, size_t n) {
    return std::fabs(take[2 * (n + 1) + side] - k * take[2 * n + side] + take[2 * (n - 1) + side]) >
           0.01;
  };
  size_t jumps = 0, firstJump = 0, playerGlitches = 0, differing = 0, zeroRun = 0, longestZeros = 0;
  for (size_t n = 1; n + 1 < frames; ++n) {
    const bool before = broken(0, n), after = broken(1, n);
    if (before) playerGlitches++;
    if (after && !before && jumps++ == 0) firstJump = n;
    if (take[2 * n + 1] != take[2 * n]) differing++;
    // Zeros after the route where the player played sound.
    zeroRun = take[2 * n + 1] == 0.f && take[2 * n] != 0.f ? zeroRun + 1 : 0;
    longestZeros = std::max(longestZeros, zeroRun);
  }
  EXPECT_EQ(jumps, 0u) << "discontinuities made by the route, the first at " << firstJump / 48.0
                       << " ms (" << playerGlitches << " of the player's own)";
  EXPECT_LT(longestZeros, 4u) << "a run of digital silence of " << longestZeros << " samples";
  EXPECT_EQ(differing, 0u) << "samples the copy route changed, dropped or delayed";

  // The route goes, and the player with it back to the default output.
  ASSERT_EQ(hal->destroyProcessTap(tap), kNoErr);
  tap = 0;
  EXPECT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers); }, 10s))
      << "the player did not go back to the speakers";
}

// One recorder node with two ports linked by hand, the left one to the tap's monitor (before
// the route) and the right one to the speakers' monitor (after it): both are sampled in the same
// cycle, so the onsets of an impulse train differ by exactly what the route adds.
TEST_F(PipeWireRouteTest, AddsAtMostOneCycleOfLatency) {
  const std::string impulses = testing::TempDir() + "/vornek_impulses.raw";
  {
    std::vector<float> train(size_t(48000) * 2 * 30, 0.f);  // 30 s, stereo
    for (size_t frame = 2400; frame < train.size() / 2; frame += 24000) {
      train[2 * frame] = train[2 * frame + 1] = 0.8f;
    }
    std::ofstream out(impulses, std::ios::binary);
    out.write(reinterpret_cast<const char*>(train.data()), std::streamsize(train.size() * 4));
  }
  auto player = std::make_unique<Background>(
      "pacat --format=float32le --rate=48000 --channels=2 --latency-msec=100"
      " --property=application.name=ImpulseApp " +
      impulses);
  ASSERT_TRUE(waitFor([] { return streamOn("ImpulseApp", kSpeakers); }, 10s));
  startCopyRoute();
  ASSERT_TRUE(waitFor([] { return streamOn("ImpulseApp", PipeWireHal::kTapNodePrefix); }, 10s));
  const std::vector<float> take = recordBeforeAndAfter(4s);
  ASSERT_FALSE(take.empty()) << "no recording";
  // Onsets: the first sample of each impulse on either side.
  auto onsets = [&](int channel) {
    std::vector<size_t> out;
    for (size_t n = 0; n < take.size() / 2; ++n) {
      if (std::fabs(take[2 * n + channel]) > 0.4f && (out.empty() || n - out.back() > 12000)) {
        out.push_back(n);
      }
    }
    return out;
  };
  const std::vector<size_t> before = onsets(0), after = onsets(1);
  ASSERT_GE(before.size(), 3u) << "the impulses did not reach the tap";
  ASSERT_GE(after.size(), 3u) << "the impulses did not come through the route";
  const uint32_t cycle = longestCycle->load();
  ASSERT_GT(cycle, 0u);
  size_t matched = 0;
  for (size_t b : before) {
    auto it = std::lower_bound(after.begin(), after.end(), b);
    if (it == after.end()) continue;
    const size_t delay = *it - b;
    EXPECT_LE(delay, cycle) << "added latency " << delay / 48.0 << " ms, one cycle is "
                            << cycle / 48.0 << " ms";
    matched++;
  }
  EXPECT_GE(matched, 3u);
  std::remove(impulses.c_str());
}

std::string helper(const char* variable) {
  const char* path = std::getenv(variable);
  return path ? path : "";
}

// The stream targets a tap route wrote in the "default" metadata, as pw-metadata lists them.
bool ownerEntriesLeft() {
  return shell("pw-metadata -n default").find(PipeWireHal::kOwnerKey) != std::string::npos;
}

// Waits until the helper holding a tap route has taken ToneApp; returns its guard's pid, or -1.
pid_t holdTap(const std::string& marker) {
  const std::optional<pid_t> engaged = waitForEngaged(marker, 10s);
  EXPECT_TRUE(engaged);
  const pid_t guard = engaged.value_or(-1);
  EXPECT_TRUE(waitFor([] { return streamOn("ToneApp", PipeWireHal::kTapNodePrefix); }, 5s));
  return guard;
}

// Killed with the tap up, a program's sink goes with its connection and the session manager
// puts the streams back, but the targets it wrote stay in the metadata (and would send the
// streams to whatever node later gets that id): the guard removes them at once; without a guard
// the next start does.
TEST_F(PipeWireRouteTest, TargetsOfAKilledRunAreRemovedByTheGuardOrTheNextStart) {
  const std::string holderProgram = helper("VORNEK_PIPEWIRE_HELPER");
  ASSERT_FALSE(holderProgram.empty());
  hal.reset();  // a start of our own comes last
  Background tone(toneCommand("ToneApp", 1000, 0.1));
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers); }, 10s));
  const std::string marker = testing::TempDir() + "/vornek-pw-holder-" + std::to_string(getpid());

  {
    Background holder(holderProgram + " hold-tap guarded > " + marker);
    const pid_t guard = holdTap(marker);
    ASSERT_GT(guard, 0);
    ASSERT_TRUE(ownerEntriesLeft());
    holder.kill(SIGKILL);  // the process group: the guard lives in a session of its own
    EXPECT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers) && !ownerEntriesLeft(); }, 5s))
        << "the guard left the targets";
  }
  {
    Background holder(holderProgram + " hold-tap > " + marker);
    EXPECT_EQ(holdTap(marker), -1) << "no guard unless asked for";
    holder.kill(SIGKILL);
    ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers); }, 5s));
    EXPECT_TRUE(ownerEntriesLeft());
    PipeWireHal next;
    ASSERT_TRUE(next.connected());
    EXPECT_FALSE(ownerEntriesLeft()) << "the next start left the dead run's targets";
  }
}

// With nothing playing the route keeps nothing awake: the output suspends (its links are
// passive), the block is handed silence once so that meters settle, and the next player is
// heard through the route again.
TEST_F(PipeWireRouteTest, WithNothingPlayingTheGraphSuspendsAndWakesForTheNextPlayer) {
  auto tone = std::make_unique<Background>(toneCommand("ToneApp", 1000, 0.1, 60));
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", kSpeakers); }, 10s));
  startCopyRoute();
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", PipeWireHal::kTapNodePrefix); }, 10s));
  ASSERT_TRUE(waitFor(
      [] { return toneDb(record(std::string(kSpeakers) + ".monitor", 0.3), 0, 1000) > -21; }, 10s));
  const int silentBefore = silentBlocks->load();
  tone.reset();
  auto speakersSuspended = [] {
    return shell(std::string("pactl list sinks short | grep '") + kSpeakers + "\\s'")
               .find("SUSPENDED") != std::string::npos;
  };
  // The session manager suspends an idle device after 5 s.
  EXPECT_TRUE(waitFor(speakersSuspended, 15s)) << "the route keeps the output awake";
  EXPECT_GT(silentBlocks->load(), silentBefore) << "no silent block when the sound stopped";

  tone = std::make_unique<Background>(toneCommand("ToneApp", 1000, 0.1, 60));
  EXPECT_TRUE(waitFor([] { return streamOn("ToneApp", PipeWireHal::kTapNodePrefix); }, 10s));
  EXPECT_TRUE(waitFor(
      [] { return toneDb(record(std::string(kSpeakers) + ".monitor", 0.3), 0, 1000) > -21; }, 10s))
      << "the next player is not heard through the route";
}

// Event sounds and streams their application pinned ("don't move") stay on their output; the
// others go to the tap.
TEST_F(PipeWireRouteTest, EventSoundsAndPinnedStreamsStayWhereTheyAre) {
  const std::string tones = helper("VORNEK_PULSE_HELPER");
  ASSERT_FALSE(tones.empty());
  Background music(tones + " tone ToneApp 1000 0.1");
  Background bell(tones + " tone BellApp 1500 0.1 event");
  Background pinned(tones + " tone PinnedApp 2000 0.1 dont-move");
  ASSERT_TRUE(waitFor(
      [] {
        return streamOn("ToneApp", kSpeakers) && streamOn("BellApp", kSpeakers) &&
               streamOn("PinnedApp", kSpeakers);
      },
      10s));
  startCopyRoute();
  ASSERT_TRUE(waitFor([] { return streamOn("ToneApp", PipeWireHal::kTapNodePrefix); }, 10s));
  std::this_thread::sleep_for(1s);  // time enough for a move that should not happen
  EXPECT_TRUE(streamOn("BellApp", kSpeakers)) << "the event sound was taken";
  EXPECT_TRUE(streamOn("PinnedApp", kSpeakers)) << "the pinned stream was taken";
}

}  // namespace
}  // namespace vornek
