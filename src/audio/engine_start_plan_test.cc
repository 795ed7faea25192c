/*
 * Checks the decisions of a start without any adapter, from snapshots written by hand. The route
 * table feeds them to planStart. The failure table passes the plan that results on to routeFailed,
 * so the error texts are tested against plans the engine can really get. Separate tests cover what
 * the tap excludes, a refused tap and the choice of microphone. Route failure texts are compared
 * in full, so a change of wording has to be made here too.
 */
#include "audio/engine_start_plan.h"

#include <gtest/gtest.h>

// The snapshots below name only the fields a case is about; GCC 12 warns about the others,
// which keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vornek {
namespace {

using Route = StartPlan::Route;

// Derives the UID from the name and fixes the rate at 48000, as planStart decides by id and the
// AirPlay flag and never looks at these.
OutputDeviceInfo output(AudioObjectID id, std::string name, bool airPlay = false) {
  return OutputDeviceInfo{id, "uid." + name, name, airPlay, 48000};
}

// The ids must differ: planStart drops the second output when its id equals the primary's. The
// case of a speaker that would copy itself uses kBuiltIn for both to get there.
const OutputDeviceInfo kSpeakers = output(10, "Desk Speakers");
const OutputDeviceInfo kBuiltIn = output(11, "Built-in Speakers");
const OutputDeviceInfo kTv = output(12, "Living Room TV", true);

struct PlanCase {
  std::string reason;
  StartSnapshot snapshot;
  Route route;
  // Only the id is kept, because OutputDeviceInfo has no equality operator; empty means that no
  // second output is expected.
  std::optional<AudioObjectID> secondary;
  double autoLatencyMs;
};

class StartPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(StartPlanTable, ChoosesRouteOutputsAndDelay) {
  const PlanCase& c = GetParam();
  const StartPlan plan = planStart(c.snapshot);
  EXPECT_EQ(plan.route, c.route) << c.reason;
  EXPECT_EQ(plan.secondary ? std::optional(plan.secondary->id) : std::nullopt, c.secondary)
      << c.reason;
  EXPECT_DOUBLE_EQ(plan.autoLatencyMs, c.autoLatencyMs) << c.reason;
  // On the microphone route planStart returns before it copies the primary, so the plan's id stays
  // unknown even though that case supplies a receiver.
  if (c.snapshot.primary && c.route != Route::microphone) {
    EXPECT_EQ(plan.primary.id, c.snapshot.primary->id) << c.reason;
  }
}

// The second output needs three things: dual output on, a built-in speaker found, and a primary
// that is another device. The last three cases each take one away. With a second output the delay
// is the clamped difference, such as 520 - 20 = 500. Without one it is the receiver's own latency,
// or 0 for an ordinary output.
INSTANTIATE_TEST_SUITE_P(
    Table, StartPlanTable,
    ::testing::Values(
        PlanCase{"the microphone as source needs no output",
                 {.micSource = true, .dualEnabled = true, .primary = kTv},
                 Route::microphone,
                 std::nullopt,
                 0},
        PlanCase{"no system output", {}, Route::noOutput, std::nullopt, 0},
        PlanCase{
            "ordinary output alone", {.primary = kSpeakers}, Route::aggregate, std::nullopt, 0},
        PlanCase{"an AirPlay receiver shows its latency without dual output",
                 {.primary = kTv, .primaryLatencyMs = 520},
                 Route::bridge,
                 std::nullopt,
                 520},
        PlanCase{"dual output with a receiver: the built-in speaker waits for it",
                 {.dualEnabled = true,
                  .primary = kTv,
                  .builtIn = kBuiltIn,
                  .primaryLatencyMs = 520,
                  .builtInLatencyMs = 20},
                 Route::bridge,
                 kBuiltIn.id,
                 500},
        PlanCase{"dual output with wired speakers goes through the bridge too",
                 {.dualEnabled = true,
                  .primary = kSpeakers,
                  .builtIn = kBuiltIn,
                  .primaryLatencyMs = 30,
                  .builtInLatencyMs = 20},
                 Route::bridge,
                 kBuiltIn.id,
                 10},
        PlanCase{"a built-in speaker slower than the primary is not delayed below zero",
                 {.dualEnabled = true,
                  .primary = kSpeakers,
                  .builtIn = kBuiltIn,
                  .primaryLatencyMs = 10,
                  .builtInLatencyMs = 40},
                 Route::bridge,
                 kBuiltIn.id,
                 0},
        PlanCase{"a delay beyond what the ring holds is capped",
                 {.dualEnabled = true,
                  .primary = kTv,
                  .builtIn = kBuiltIn,
                  .primaryLatencyMs = 9000,
                  .builtInLatencyMs = 0},
                 Route::bridge,
                 kBuiltIn.id,
                 kMaxDualDelayMs},
        PlanCase{"the built-in speaker as system output gets no copy of itself",
                 {.dualEnabled = true, .primary = kBuiltIn, .builtIn = kBuiltIn},
                 Route::aggregate,
                 std::nullopt,
                 0},
        PlanCase{"dual output on, but no built-in speaker",
                 {.dualEnabled = true, .primary = kTv, .primaryLatencyMs = 300},
                 Route::bridge,
                 std::nullopt,
                 300},
        PlanCase{"a built-in speaker found while dual output is off is ignored",
                 {.primary = kSpeakers, .builtIn = kBuiltIn},
                 Route::aggregate,
                 std::nullopt,
                 0}),
    [](const ::testing::TestParamInfo<PlanCase>& info) {
      // Numbered from 0 in table order, so a case inserted in the middle renames the ones after
      // it.
      return "case" + std::to_string(info.index);
    });

TEST(StartPlan, TapExcludesTheProgramNowOrOnceItsProcessExists) {
  // With the process object known, it goes into the tap at once and nothing is left to exclude
  // later. The bundle ID is passed along as well, not as a substitute.
  const StartPlan now = planStart({.primary = kSpeakers, .ownProcess = 77, .bundleID = "org.x"});
  EXPECT_EQ(now.tap.processes, std::vector<AudioObjectID>{77});
  EXPECT_EQ(now.tap.bundleIDs, std::vector<std::string>{"org.x"});
  EXPECT_FALSE(now.excludeOwnProcessLater);
  EXPECT_TRUE(now.tap.uuid.empty()) << "each start names its own tap";

  // Neither a process nor a bundle ID is given. Both lists must then be empty rather than hold a
  // blank entry, and the missing process asks for the later exclusion.
  const StartPlan later = planStart({.primary = kSpeakers});
  EXPECT_TRUE(later.tap.processes.empty());
  EXPECT_TRUE(later.tap.bundleIDs.empty());
  EXPECT_TRUE(later.excludeOwnProcessLater);
}

// The count before goes into routeFailed and the count after is what the next start would carry.
struct FailureCase {
  std::string reason;
  StartSnapshot snapshot;
  int retriesBefore;
  std::string error;
  bool retryLater;
  int retriesAfter;
};

class RouteFailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RouteFailureTable, ReportsAndRetriesOnlyAReceiver) {
  const FailureCase& c = GetParam();
  // The snapshot selects the branch through the plan: speakers alone give the aggregate route,
  // speakers with the built-in one a bridge without a receiver, and the TV a bridge with one.
  const StartFailure f = routeFailed(planStart(c.snapshot), c.retriesBefore);
  EXPECT_EQ(f.error, c.error) << c.reason;
  EXPECT_EQ(f.retryLater, c.retryLater) << c.reason;
  EXPECT_EQ(f.airPlayRetries, c.retriesAfter) << c.reason;
}

// Holds "error -1" because routeFailed has no single status when both the aggregate and the bridge
// behind it have failed.
const std::string kRefusedAny =
    "The sound server refused to capture system audio (error -1). Check that PulseAudio or "
    "PipeWire (pipewire-pulse) is running and lets clients load modules, then click Retry.";

// The first case enters with a count of 2 and leaves with 0: a failure on an ordinary output
// clears what an earlier receiver left behind. For a receiver, 3 still retries as attempt 4 of 4
// and hands on 4, and that 4 makes the next failure final.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteFailureTable,
    ::testing::Values(
        FailureCase{
            "aggregate and bridge failed", {.primary = kSpeakers}, 2, kRefusedAny, false, 0},
        FailureCase{"dual bridge of wired speakers",
                    {.dualEnabled = true, .primary = kSpeakers, .builtIn = kBuiltIn},
                    0,
                    "Could not start Dual Output audio bridge.",
                    false,
                    0},
        FailureCase{"a receiver's first failure",
                    {.primary = kTv},
                    0,
                    "Connecting AirPlay EQ stream to Living Room TV (attempt 1/4)…",
                    true,
                    1},
        FailureCase{"a receiver's fourth failure still retries",
                    {.primary = kTv},
                    3,
                    "Connecting AirPlay EQ stream to Living Room TV (attempt 4/4)…",
                    true,
                    4},
        FailureCase{"a receiver's fifth failure gives up and starts the count again",
                    {.primary = kTv},
                    4,
                    "Could not start AirPlay audio stream to Living Room TV. Choose the receiver "
                    "again in the sound settings or click Retry.",
                    false,
                    0}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return "case" + std::to_string(info.index);
    });

// The first two statuses have no words of their own and appear as numbers, even kNoErr; the others
// check one code from three of the worded groups.
TEST(StartPlan, RefusedTapNamesTheStatusAndKeepsTheRetryCount) {
  const struct {
    OSStatus status;
    std::string words;
  } cases[] = {
      {-4, "error -4"},
      {kNoErr, "error 0"},
      {kAudioDevicePermissionsError, "the device is in use by another program"},
      {kAudioHardwareNotRunningError, "the sound server is not running"},
      {kAudioHardwareBadDeviceError, "the device is gone"},
  };
  for (const auto& c : cases) {
    const StartFailure f = tapRefused(c.status, 2);
    // Searches for the words with their brackets, so "error -4" cannot pass as the start of a
    // longer number, while the rest of the message may change freely.
    EXPECT_NE(f.error.find("(" + c.words + ")"), std::string::npos) << f.error;
    EXPECT_FALSE(f.retryLater);
    EXPECT_EQ(f.airPlayRetries, 2) << "a refused tap is no failed receiver";
  }
}

TEST(StartPlan, ChoosesTheMicrophone) {
  // The inner braces fill InputOption by position, so reordering its fields would silently change
  // or break these inputs. The default flag comes before the virtual one.
  auto in = [](std::string uid, std::string name, bool isDefault = false, bool isVirtual = false) {
    return MicInput{{uid, name, isDefault, 48000}, isVirtual};
  };
  const MicInput usb = in("usb", "USB Interface");
  const MicInput builtIn = in("bltn", "Built-in Microphone");
  const MicInput headset = in("head", "Headset", /*isDefault=*/true);
  // Not marked virtual, so only the name can rule it out. Being the default as well, it would win
  // if the name filter failed.
  const MicInput loopback = in("bh", "BlackHole 2ch", true);
  // The opposite case: no loopback fragment matches this name, so only the virtual flag can rule
  // it out.
  const MicInput virtualMic = in("virt", "Virtual Mic", true, /*isVirtual=*/true);
  // The expected input mostly stands behind less preferred ones, so taking the first would fail.
  // In the second case "gone" matches no input, and the built-in microphone wins from last place
  // over a headset that is the default.
  const struct {
    const char* reason;
    std::vector<MicInput> inputs;
    std::string selected;
    std::optional<std::string> chosen;
  } cases[] = {
      {"the user's choice first", {builtIn, headset, usb}, "usb", "usb"},
      {"then a built-in microphone", {usb, headset, builtIn}, "gone", "bltn"},
      {"then the system default", {usb, headset}, "", "head"},
      {"then the first", {usb, in("b", "Other")}, "", "usb"},
      {"a loopback driver never, even chosen or default", {loopback, usb}, "bh", "usb"},
      {"a virtual device never, even chosen or default", {virtualMic, usb}, "virt", "usb"},
      {"nothing usable", {loopback, virtualMic}, "", std::nullopt},
      {"no inputs at all", {}, "usb", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto i = chooseMicrophone(c.inputs, c.selected);
    // The result is an index into this case's own list, so it is turned back into a UID before
    // comparing; no index has to match an expectation of nothing.
    EXPECT_EQ(i ? std::optional(c.inputs[*i].option.uid) : std::nullopt, c.chosen) << c.reason;
  }
}

}  // namespace
}  // namespace vornek
