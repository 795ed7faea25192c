// The render chain must never touch the heap: it runs on the audio device's real-time thread.
// This binary links the counting allocation functions.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/eq_dsp_processor.h"
#include "platform/heap_allocation_counter.h"

namespace vornek {
namespace {

using Band = EQDspProcessor::BandConfig;
using FT = EQDspProcessor::FilterType;

TEST(ProcessAllocations, NoneInAnyMode) {
  EQDspProcessor dsp;
  std::vector<float> inter(2 * 4096, 0.3f), planarL(4096, 0.2f), planarR(4096, -0.2f);
  std::vector<float> outL(4096), outR(4096);
  std::vector<Band> bands(8, Band{800, 6, 2, FT::peaking});

  // Every change is made between blocks, as the bridge does; only process() is counted.
  auto counted = [&](auto&& render) {
    size_t before = testing::heapAllocations();
    render();
    return testing::heapAllocations() - before;
  };
  size_t total = 0;
  for (int round = 0; round < 6; ++round) {
    switch (round) {
      case 1:
        dsp.setBands(bands);
        dsp.setMasterFilters({true, 40, true, 9000, 24});
        break;
      case 2:
        dsp.setBypassed(true);
        dsp.setMono(true);
        break;
      case 3:
        dsp.pcmTap().enable();
        dsp.setTransportFade(true, 0.2);
        break;
      case 4:
        dsp.setSampleRate(96000);
        break;
      case 5:
        dsp.setVolume(0.1);
        dsp.setTransportFade(false, 0.05);
        break;
      default:
        break;
    }
    for (size_t frames : {0ul, 1ul, 511ul, 4096ul}) {
      total += counted([&] {
        dsp.process(inter.data(), inter.data() + 1, 2, inter.data(), inter.data() + 1, 2, frames);
        dsp.process(planarL.data(), planarR.data(), 1, outL.data(), outR.data(), 1, frames);
      });
    }
  }
  EXPECT_EQ(total, 0u);
  // The counter works: the telemetry side is allowed to allocate its result.
  EXPECT_GT(counted([&] { (void)dsp.pcmTap().take(1024); }), 0u);
}

}  // namespace
}  // namespace vornek
