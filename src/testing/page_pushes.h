#pragma once
// Reading back what the program pushed to the page: each push is a script
// "window.<function>&&window.<function>(<json>);" that the headless shell records.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::testkit {

// The argument of `script` when it calls the page function `function`, else nothing. An
// argument that is no JSON reads as a discarded value, which no expectation matches.
std::optional<nlohmann::json> pushArgument(const std::string& script, std::string_view function);

// The arguments of every call of `function` among `scripts`, oldest first.
std::vector<nlohmann::json> pushesTo(const std::vector<std::string>& scripts,
                                     std::string_view function);

// The argument of the last call of `function`, or null when there was none.
nlohmann::json lastPushTo(const std::vector<std::string>& scripts, std::string_view function);

}  // namespace vornek::testkit
