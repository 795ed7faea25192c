#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornek {

// Where the program keeps what it saves, per the XDG base directory rules: an environment
// variable that is unset or not an absolute path falls back to the folder under $HOME. Nothing
// when neither is usable (no HOME), so the caller keeps things in memory only.
std::optional<std::filesystem::path> xdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::filesystem::path> xdgDataHome();    // $XDG_DATA_HOME or ~/.local/share

// Replaces `path` with `text` so that a crash leaves either the old or the new file, never a
// torn one: a temporary file in the same folder, flushed to disk, then renamed over. Creates the
// folder. The file is readable by the user only.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view text);

// The whole file, or nothing when it is missing, unreadable or larger than maxBytes.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t maxBytes);

// Moves a damaged file out of the way as "<name>.damaged-<UTC time>" (or with a counter when
// that exists) so the user can still look at it; answers the new path.
std::optional<std::filesystem::path> keepAside(const std::filesystem::path& path);

}  // namespace vornek
