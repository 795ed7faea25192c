/*
 * Checks two static PulseHal functions on plain values, with no server connection or mainloop.
 * Table rows of device traits go through classifyTransport, which must turn driver name, property
 * list and port type into one transport constant. A second table feeds playback fill levels to
 * driftCorrectedRate and pins its dead band, slope and limits. The cases share no state, so they
 * can run in any order.
 */
#include "audio/hal/pulse/pulse_hal.h"

#include <gtest/gtest.h>
#include <pulse/def.h>

namespace vornek {
namespace {

using Traits = PulseHal::DeviceTraits;

// Rows are brace-initialised by position, so reordering these fields or those of DeviceTraits
// means reordering every row below.
struct TransportCase {
  const char* why;
  Traits traits;
  uint32_t expected;
};

class TransportTest : public testing::TestWithParam<TransportCase> {};

TEST_P(TransportTest, Classifies) {
  // Streaming the row's text names the broken rule on failure; the generated test name carries
  // only an index.
  EXPECT_EQ(PulseHal::classifyTransport(GetParam().traits), GetParam().expected)
      << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TransportTest,
    testing::Values(
        TransportCase{"PulseAudio RAOP sink by driver",
                      {true, "raop_output.tv.local", "module-raop-sink.c", false, true, {}, 0},
                      kTransportAirPlay},
        TransportCase{"PipeWire RAOP sink by its raop.* keys",
                      {true, "raop_sink.tv", "PipeWire", false, false, {{"raop.ip", "10.0.0.2"}}, 0},
                      kTransportAirPlay},
        TransportCase{"a null sink playing an AirPlay receiver in tests",
                      {true, "tv", "module-null-sink.c", false, false, {{"device.api", "raop"}}, 0},
                      kTransportAirPlay},
        TransportCase{"combine sink is an aggregate",
                      {true, "combined", "module-combine-sink.c", false, false, {}, 0},
                      kTransportAggregate},
        TransportCase{"bluez sink",
                      {true, "bluez_sink.00_11", "module-bluez5-device.c", true, false,
                       {{"device.api", "bluez"}, {"device.bus", "bluetooth"}}, 0},
                      kTransportBluetooth},
        TransportCase{"laptop speaker by form factor, even on a null sink in tests",
                      {true, "builtin", "module-null-sink.c", false, false,
                       {{"device.form_factor", "internal"}}, 0},
                      kTransportBuiltIn},
        TransportCase{"USB DAC",
                      {true, "alsa_output.usb-dac", "module-alsa-card.c", true, false,
                       {{"device.bus", "usb"}}, PA_DEVICE_PORT_TYPE_HEADPHONES},
                      kTransportUSB},
        TransportCase{"HDMI output of the on-board card by port type",
                      {true, "alsa_output.pci-0000_00_1f.3.hdmi-stereo", "module-alsa-card.c", true,
                       false, {{"device.bus", "pci"}}, PA_DEVICE_PORT_TYPE_HDMI},
                      kTransportHDMI},
        TransportCase{"on-board analog speakers",
                      {true, "alsa_output.pci-0000_00_1f.3.analog-stereo", "module-alsa-card.c",
                       true, false, {{"device.bus", "pci"}}, PA_DEVICE_PORT_TYPE_SPEAKER},
                      kTransportBuiltIn},
        TransportCase{"plain null sink", {true, "null", "module-null-sink.c", false, false, {}, 0},
                      kTransportVirtual},
        TransportCase{"loopback-fed remap source",
                      {false, "remapped", "module-remap-source.c", false, false, {}, 0},
                      kTransportVirtual},
        TransportCase{"PipeWire null sink",
                      {true, "virt", "PipeWire", false, false,
                       {{"factory.name", "support.null-audio-sink"}}, 0},
                      kTransportVirtual},
        TransportCase{"a device nothing identifies",
                      {true, "x", "module-something.c", true, false, {}, 0}, kTransportUnknown}));

TEST(DriftTest, LeavesJitterAloneAndSteersSlowlyWithinATenthOfAPercent) {
  struct Row {
    const char* why;
    // Both are in frames: at 48000 Hz, 1152 against 960 is 192 frames, or 4 ms.
    double fill, target;
    // Worked row: 1440 - 960 = 480 frames too many; less the 240-frame (5 ms) dead band leaves
    // 240, and spread over ten seconds that is 24 frames a second, hence 48024. The limit of 0.1 %
    // is 48, hence 48048 and 47952.
    uint32_t expected;
  } rows[] = {
      {"at rest: nominal rate", 960, 960, 48000},
      {"4 ms too full is jitter: nominal rate", 1152, 960, 48000},
      {"4 ms short likewise", 768, 960, 48000},
      {"10 ms too full: the 5 ms beyond the dead band over ten seconds", 1440, 960, 48024},
      {"10 ms short: as much slower", 480, 960, 47976},
      {"huge backlog is limited to +0.1 %", 96000, 960, 48048},
      {"empty buffer is limited to -0.1 %", 0, 48000, 47952},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PulseHal::driftCorrectedRate(48000, row.fill, row.target), row.expected) << row.why;
  }
  // The fill is above target here, yet a zero base rate must come back as zero.
  EXPECT_EQ(PulseHal::driftCorrectedRate(0, 10, 0), 0u) << "no base rate, nothing to steer";
}

}  // namespace
}  // namespace vornek
