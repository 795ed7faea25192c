#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornek {

// A message box as the shell shows it: the desktop backend draws it (a dialog attached to the
// main window when it can, else a standalone modal one); the logic that fills it stays plain.
struct Alert {
  enum class Style { informational, warning };
  // A short text shown large below the message (a pairing code), with the name a screen
  // reader announces for it.
  struct CodeAccessory {
    std::string text;
    std::string accessibleName;
    bool operator==(const CodeAccessory&) const = default;
  };
  Style style = Style::informational;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // at least one
  // The button Return chooses; -1 for none, where a keystroke must never decide (approvals).
  int defaultButton = 0;
  std::optional<CodeAccessory> accessory = std::nullopt;
  bool operator==(const Alert&) const = default;
};

}  // namespace vornek
