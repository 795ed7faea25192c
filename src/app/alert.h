#pragma once

#include <string>
#include <vector>

namespace vornek {

// A message box as the shell shows it: the desktop backend draws it (a dialog attached to the
// main window when it can, else a standalone modal one); the logic that fills it stays plain.
struct Alert {
  enum class Style { informational, warning };
  Style style = Style::informational;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // first is the default; at least one
  bool operator==(const Alert&) const = default;
};

}  // namespace vornek
