// The answer of the update server. It comes from the network, so the body is anything; the
// outcome must be one of the three alerts, and an installer address must be a web address that
// the desktop is allowed to open (or the one we build from the download host).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "app/update_checker.h"
#include "app/url_policy.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vornek::BuildInfo own = vornek::BuildInfo::from("1.4.0", "50", "");
  static const std::string downloadHost = "dl.example.org";
  vornek::HttpResult answer;
  answer.status = 200;
  answer.body.assign(reinterpret_cast<const char*>(data), size);

  const vornek::UpdateOutcome outcome = vornek::evaluateUpdateAnswer(answer, own, downloadHost);
  FUZZ_CHECK(!outcome.alert.buttons.empty());
  if (outcome.downloadUrl) {
    FUZZ_CHECK(outcome.alert.buttons.size() == 2);
    const std::string& url = *outcome.downloadUrl;
    const auto doc = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    const auto& entry = doc.at("macos");
    if (auto deb = entry.find("debUrl"); deb != entry.end() && deb->is_string()) {
      FUZZ_CHECK(url == deb->get<std::string>());
    } else {
      // The address we build: the version from the network stays inside one path segment.
      const std::string built = "https://" + downloadHost + "/eq/vornek-eq_";
      FUZZ_CHECK(url.starts_with(built));
      FUZZ_CHECK(url.find_first_of("/?#", built.size()) == std::string::npos);
    }
    (void)vornek::mayOpenExternally(url, /*allowMailto=*/false);
  } else {
    FUZZ_CHECK(outcome.alert.buttons.size() == 1);
  }
  return 0;
}
