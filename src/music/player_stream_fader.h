#pragma once

#include <cstdint>
#include <memory>

namespace vornek {

// The volume of one player's own streams on the sound server, for fading a player in and out
// without touching anything else the computer plays.
//
// Thread safety: every method may be called from any thread; calls are serialised inside.
class PlayerStreamFader {
 public:
  virtual ~PlayerStreamFader() = default;
  // Takes the streams of process `pid` and remembers their volumes. Streams already held keep
  // the volume remembered first, so a fade that starts during another never takes a lowered
  // volume for the player's own. False when the process has no stream.
  virtual bool capture(uint32_t pid) = 0;
  // Sets every held stream to its remembered volume times `gain` (0-1, linear amplitude).
  virtual void setGain(double gain) = 0;
  // Puts the remembered volumes back and lets go of the streams.
  virtual void release() = 0;
};

// The sound server's sink inputs through libpulse: PulseAudio's, and PipeWire's nodes as
// pipewire-pulse shows them. A stream belongs to a process by its "application.process.id".
// Releases (restores) on destruction, so a quit during a fade leaves no player turned down.
std::unique_ptr<PlayerStreamFader> makePulseStreamFader();

}  // namespace vornek
