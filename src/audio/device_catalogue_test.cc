/*
 * Runs DeviceCatalogue against the simulated adapter SimHal and checks which devices it lists, how
 * it flags them and what it falls back to when a property cannot be read. The tests add devices,
 * sometimes inject failures or move the default output, then ask the catalogue again. The
 * catalogue keeps no device state of its own, so a change in the adapter shows in the next call.
 * The latency sums come from a table, with one device made for each case.
 */
#include "audio/device_catalogue.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/engine_test_support.h"

namespace vornek {
namespace {

using testing::deviceConfig;
using testing::inputConfig;
using Op = SimHal::Op;

// Keeps the list order, so one comparison checks membership, order and the absence of extra
// entries.
std::vector<std::string> uids(const std::vector<DeviceCatalogue::OutputOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.uid);
  return out;
}

std::vector<std::string> uids(const std::vector<DeviceCatalogue::InputOption>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.uid);
  return out;
}

class DeviceCatalogueTest : public ::testing::Test {
 protected:
  // Declared before the catalogue, which holds a reference to it: members are built in this order
  // and destroyed in reverse.
  SimHal hal;
  DeviceCatalogue catalogue{hal};
};

// Six devices go in and two come out. No default is set, so the test relies on the adapter making
// the first output added the default.
TEST_F(DeviceCatalogueTest, OutputListFiltersAndFlags) {
  hal.addDevice(deviceConfig("spk", "Desk Speakers", kTransportUSB));
  hal.addDevice(deviceConfig("bh", "BlackHole 16ch", kTransportVirtual));
  hal.addDevice(deviceConfig("multi", "Multi-Output Device", kTransportAggregate));
  hal.addDevice(deviceConfig("named", "Kitchen AirPlay speaker", kTransportUSB, 44100));
  hal.addDevice(deviceConfig("com.zentrolabs.eq.other", "Our own", kTransportUSB));
  hal.addDevice(inputConfig("mic", "Microphone", kTransportBuiltIn));

  auto list = catalogue.listOutputs(kAudioObjectUnknown);
  EXPECT_EQ(uids(list), (std::vector<std::string>{"spk", "named"}));
  EXPECT_TRUE(list[0].isDefault);
  EXPECT_FALSE(list[0].isAirPlay);
  EXPECT_TRUE(list[1].isAirPlay);  // by name, in any letter case
  EXPECT_EQ(list[1].sampleRate, 44100);

  // A loopback or multi-output device that is the default is listed all the same.
  for (const char* uid : {"bh", "multi"}) {
    // Both devices were added between "spk" and "named", and the list follows device order, so
    // whichever is the default lands at index 1 of three. The other one stays hidden.
    hal.setDefaultOutput(uid);
    auto withDefault = catalogue.listOutputs(kAudioObjectUnknown);
    ASSERT_EQ(withDefault.size(), 3u) << uid;
    EXPECT_EQ(withDefault[1].uid, uid);
    EXPECT_TRUE(withDefault[1].isDefault);
  }
}

TEST_F(DeviceCatalogueTest, UnreadablePropertiesSkipOrFallBack) {
  const AudioObjectID a = hal.addDevice(deviceConfig("a", "A", kTransportUSB, 96000));
  const AudioObjectID b = hal.addDevice(deviceConfig("b", "B", kTransportUSB));
  const AudioObjectID c = hal.addDevice(deviceConfig("c", "C", kTransportUSB));
  // Each device loses a different property. Without a name b is dropped, without a rate a is
  // listed at 48000 instead of its 96000, and without a transport c is listed as usual.
  hal.injectFailure(Op::deviceName, -1, b);
  hal.injectFailure(Op::nominalSampleRate, -1, a);
  hal.injectFailure(Op::transportType, -1, c);
  auto list = catalogue.listOutputs(kAudioObjectUnknown);
  EXPECT_EQ(uids(list), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(list[0].sampleRate, 48000);
  // This failure names no device: it hits the device list itself, so even "a", found a moment ago,
  // can no longer be looked up.
  hal.injectFailure(Op::deviceList, -1);
  EXPECT_TRUE(catalogue.listOutputs(kAudioObjectUnknown).empty());
  EXPECT_FALSE(catalogue.deviceIDForUID("a"));
}

TEST_F(DeviceCatalogueTest, InputListShowsALoopbackOnlyWhileItIsSelected) {
  hal.addDevice(deviceConfig("spk", "Speakers", kTransportUSB));
  hal.addDevice(inputConfig("mic", "USB Mic", kTransportUSB));
  hal.addDevice(inputConfig("bh", "BlackHole 2ch", kTransportVirtual));
  // The transport is plain USB here, so only the name can mark this one as a loopback.
  hal.addDevice(inputConfig("loop", "Loopback Audio", kTransportUSB));
  auto agg = deviceConfig("agg", "Studio Aggregate", kTransportAggregate);
  // An aggregate with input channels stays in the microphone list, whereas the output list leaves
  // a multi-output aggregate out unless it is the default.
  agg.inputChannels = {2};
  hal.addDevice(agg);
  EXPECT_EQ(uids(catalogue.listInputs(kAudioObjectUnknown, "")),
            (std::vector<std::string>{"mic", "agg"}));
  EXPECT_EQ(uids(catalogue.listInputs(kAudioObjectUnknown, "bh")),
            (std::vector<std::string>{"mic", "bh", "agg"}));
  EXPECT_TRUE(catalogue.listInputs(kAudioObjectUnknown, "")[0].isDefault);
}

TEST_F(DeviceCatalogueTest, CurrentOutputDevice) {
  EXPECT_FALSE(catalogue.currentOutputDevice());
  // The name says nothing of AirPlay, so the flag can only come from the transport.
  const AudioObjectID tv = hal.addDevice(deviceConfig("tv", "Lounge", kTransportAirPlay, 44100));
  auto info = catalogue.currentOutputDevice();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, tv);
  EXPECT_TRUE(info->isAirPlay);
  EXPECT_EQ(info->sampleRate, 44100);
  hal.injectFailure(Op::deviceName, -1, tv, 1);
  hal.injectFailure(Op::nominalSampleRate, -1, tv, 1);
  info = catalogue.currentOutputDevice();
  EXPECT_EQ(info->name, "System Output");
  EXPECT_EQ(info->sampleRate, 48000);
  // Unlike the name and the rate, the UID has no fallback: without it there is no result.
  hal.injectFailure(Op::deviceUID, -1, tv, 1);
  EXPECT_FALSE(catalogue.currentOutputDevice());
}

TEST_F(DeviceCatalogueTest, BuiltInOutputPrefersTheSpeaker) {
  EXPECT_FALSE(catalogue.findBuiltInOutput(kAudioObjectUnknown));
  // Added first and named like a speaker, yet not chosen: only built-in transports are considered.
  hal.addDevice(deviceConfig("usb", "USB Speakers", kTransportUSB));
  hal.addDevice(deviceConfig("jack", "Headphones", kTransportBuiltIn, 96000));
  auto first = catalogue.findBuiltInOutput(kAudioObjectUnknown);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uid, "jack");  // no speaker: the first built-in output
  // The word is matched in any letter case and outweighs the device order, since "jack" was added
  // earlier.
  hal.addDevice(deviceConfig("spk", "MacBook Pro SPEAKERS", kTransportBuiltIn));
  auto info = catalogue.findBuiltInOutput(kAudioObjectUnknown);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, "spk");
  EXPECT_FALSE(info->isAirPlay);
  hal.injectFailure(Op::nominalSampleRate, -1, info->id);
  // The fallback rate here is 44100, not the 48000 that the output list and the current output
  // use.
  EXPECT_EQ(catalogue.findBuiltInOutput(kAudioObjectUnknown)->sampleRate, 44100);
}

// The four parts are frame counts. Their sum over the rate gives the time: 100 + 20 + 512 + 48 =
// 680 frames, at 48 frames a millisecond about 14.17 ms.
struct LatencyCase {
  std::string reason;
  uint32_t latency, safety, buffer, stream;
  bool airPlay;
  double rate;
  double expectedMs;
};

class OutputLatency : public DeviceCatalogueTest,
                      public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(OutputLatency, SumsTheDevicePartsWithTheAirPlayFloor) {
  const LatencyCase& c = GetParam();
  auto d = deviceConfig("d", "D", c.airPlay ? kTransportAirPlay : kTransportUSB);
  d.latencyFrames = c.latency;
  d.safetyOffsetFrames = c.safety;
  d.bufferFrameSize = c.buffer;
  d.outputStreamLatencies = {c.stream};
  const AudioObjectID id = hal.addDevice(d);
  EXPECT_NEAR(catalogue.outputLatencyMs(id, c.airPlay, c.rate), c.expectedMs, 1e-9) << c.reason;
}

// The AirPlay rule is a replacement for implausibly small sums, not a minimum of 2000 ms: 1408 +
// 512 = 1920 frames are 40 ms and become 2000, while 8128 + 512 = 8640 frames are 180 ms and stay.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputLatency,
    ::testing::Values(LatencyCase{"all four parts", 100, 20, 512, 48, false, 48000, 680.0 / 48},
                      LatencyCase{"a rate that is not positive counts as 44.1 kHz", 0, 0, 441, 0,
                                  false, 0, 10},
                      LatencyCase{"AirPlay reporting 40 ms counts as 2000 ms", 1408, 0, 512, 0,
                                  true, 48000, 2000},
                      LatencyCase{"AirPlay reporting 180 ms counts as 180 ms", 8128, 0, 512, 0,
                                  true, 48000, 180}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) {
      // Test names allow no spaces, so the index stands in for the reason, which the failure
      // message prints.
      return "case" + std::to_string(info.index);
    });

TEST_F(DeviceCatalogueTest, ProcessObjectOnlyOnceThePlayerExists) {
  EXPECT_FALSE(catalogue.processObjectForPID(55));
  const AudioObjectID obj = hal.addProcess({55, "", {}, ""});
  EXPECT_EQ(catalogue.processObjectForPID(55), obj);
}

}  // namespace
}  // namespace vornek
