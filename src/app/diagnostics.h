#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace vornek {

// The optional once-a-second state line, "vornek-eq-diag.txt", written when the defaults switch
// "vornek.diagnostics" is on.
//
// The file lives in a folder only this user can write: $XDG_RUNTIME_DIR, else a 0700 folder
// "vornek-eq-<uid>" under the temporary directory. A fixed name in a shared /tmp would let
// another user plant a symbolic link there and have us overwrite the target.
namespace diagnostics {

inline constexpr const char* kSwitchKey = "vornek.diagnostics";
inline constexpr const char* kFileName = "vornek-eq-diag.txt";

struct LineInput {
  std::time_t now = 0;
  bool running = false;
  std::string engineMode;
  std::string outputDeviceName;
  bool isAirPlay = false;
  std::string lastMsgSummary;
  std::string dspSummary;
  std::optional<std::string> error;
  uint64_t underruns = 0;
};

// "[2026-01-05 14:03:09 +0000] running=… mode=… out=… airplay=… lastMsg=… <dsp> underruns=…
// err=…\n" (one line).
// Control characters inside the pieces (a multi-line page error) are written as spaces.
std::string line(const LineInput& input);

// The private folder for the file, created when needed; nothing when no safe folder can be
// had (a folder owned by someone else, a link, an unusable runtime directory and temp dir).
std::optional<std::filesystem::path> folder();

// Replaces the file's content with `text` atomically (temporary file in the same folder, then
// rename). Returns false on any failure; the caller simply tries again next time.
bool writeAtomically(const std::filesystem::path& file, const std::string& text);

}  // namespace diagnostics
}  // namespace vornek
