#pragma once

#include "dsp/eq_dsp_processor.h"

namespace vornek {

// Decides, tick by tick, whether the page gets the telemetry snapshot. The tick itself runs on
// at 60 Hz (the TVs and the diagnostics line need it); only the page is spared:
// - while the window cannot be seen (minimised, unmapped, fully covered) nothing is pushed, and
//   the first snapshot after it is shown again always is, so the page never keeps meters that
//   were moving when it was hidden;
// - once the meters have come to rest (every level below what the page can draw) one rest
//   snapshot is pushed so the page shows them at rest, and then nothing until sound returns.
// - while sound plays, only every `pushEvery`-th tick goes out: the page draws its spectrum and
//   its meters at most 30 times a second each, so a snapshot a tick would mostly be built,
//   evaluated and decoded for nothing. Snapshots that bring the page up to date (the rest
//   snapshot, the first one after being shown) are never held back.
// A push costs a script evaluation in the web process, and the page then repaints its meters and
// spectrum: in silence that was 60 repaints a second of a picture that does not change.
//
// Threading: main thread only (the delegate's).
class TelemetryPushGate {
 public:
  using Snapshot = EQDspProcessor::TelemetrySnapshot;

  explicit TelemetryPushGate(int pushEvery = 1) : every(pushEvery < 1 ? 1 : pushEvery) {}

  // Whether this tick's snapshot goes to the page; updates what the page is known to show.
  bool shouldPush(const Snapshot& snapshot);

  void setPageVisible(bool visible);
  bool pageVisible() const { return visible; }
  // Whether the page shows its meters and spectrum at all (the equaliser's tab): on another tab
  // a push would be evaluated and then drawn nowhere.
  void setMetersShown(bool shown);
  bool metersShown() const { return meters; }
  // Whether a push could be drawn: the window can be seen and shows the meters.
  bool wanted() const { return visible && meters; }

  // The page was loaded afresh and shows nothing yet (a fresh page opens on the equaliser).
  void pageReloaded() {
    restShown = false;
    upToDate = false;
    meters = true;
  }

  // Every level below a pixel of the page's meters and spectrum, and no peak to read out. The
  // correlation is left out: without signal it means nothing, and hiss makes it jitter.
  static bool atRest(const Snapshot& snapshot);

 private:
  bool visible = true;
  bool meters = true;
  bool restShown = false;  // the last snapshot pushed was at rest, and the page still shows it
  int every;
  int sincePush = 0;       // sound ticks held back since the last push
  bool upToDate = false;   // the page has had a snapshot since it was last shown or loaded
};

}  // namespace vornek
