#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornek::net {

// The name the TV lists this computer under: the desktop's pretty host name ("Anna's Laptop",
// set in the system settings and kept by systemd in /etc/machine-info), else the host name.
// hostnamed's PrettyHostname property on D-Bus serves that same file, so reading it directly
// gives the same answer without a bus round trip at start-up.
std::optional<std::string> localizedComputerName();

// localizedComputerName(), or kComputerNamePlaceholder when the machine has no name at all.
std::string computerNameForServices();
inline constexpr std::string_view kComputerNamePlaceholder = "Linux computer";

// PRETTY_HOSTNAME of an environment-style file (KEY=VALUE lines, values optionally in single or
// double quotes with backslash escapes); nothing when absent, empty or unreadable.
std::optional<std::string> prettyHostNameFromFile(const std::string& path);

}  // namespace vornek::net
