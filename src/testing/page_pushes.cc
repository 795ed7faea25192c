/*
 * Recognises recorded scripts by their exact text and parses the JSON between the fixed head and
 * tail; the functions over whole lists rest on pushArgument.
 */
#include "testing/page_pushes.h"

namespace vornek::testkit {

std::optional<nlohmann::json> pushArgument(const std::string& script, std::string_view function) {
  const std::string f(function);
  const std::string head = "window." + f + "&&window." + f + "(";
  const std::string tail = ");";
  // The size test keeps the length given to substr from wrapping below zero. For function "f",
  // "window.f&&window.f({});" yields "{}".
  if (script.size() < head.size() + tail.size() || !script.starts_with(head) ||
      !script.ends_with(tail)) {
    return std::nullopt;
  }
  return nlohmann::json::parse(
      script.substr(head.size(), script.size() - head.size() - tail.size()), nullptr, false);
}

std::vector<nlohmann::json> pushesTo(const std::vector<std::string>& scripts,
                                     std::string_view function) {
  std::vector<nlohmann::json> out;
  for (const auto& script : scripts) {
    if (auto argument = pushArgument(script, function)) out.push_back(std::move(*argument));
  }
  return out;
}

nlohmann::json lastPushTo(const std::vector<std::string>& scripts, std::string_view function) {
  // Searches backwards and stops at the first match. A pushed JSON null looks the same as no push.
  for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
    if (auto argument = pushArgument(*it, function)) return *argument;
  }
  return nullptr;
}

}  // namespace vornek::testkit
