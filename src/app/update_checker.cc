#include "app/update_checker.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/bridge_fields.h"
#include "app/url_policy.h"
#include "platform/json_input.h"

namespace vornek {

namespace {

constexpr const char* kCouldNotCheck = "Couldn't Check for Updates";

Alert warning(std::string informative) {
  return Alert{Alert::Style::warning, kCouldNotCheck, std::move(informative), {"OK"}};
}

}  // namespace

std::string_view debianArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armhf";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "amd64";
#endif
}

UpdateOutcome evaluateUpdateAnswer(const HttpResult& answer, const BuildInfo& own,
                                   const std::string& downloadHost) {
  if (answer.error) return {warning(*answer.error), std::nullopt};
  // The status code is deliberately not examined: an error page fails as "unexpected".
  const UpdateOutcome unexpected{warning("The update server returned an unexpected response."),
                                 std::nullopt};
  const JsonInput parsed = JsonInput::parse(answer.body);
  if (!parsed.ok() || !parsed.value.is_object()) return unexpected;
  const nlohmann::json& doc = parsed.value;
  const nlohmann::json* entry = fields::object(doc, "macos");
  if (!entry) return unexpected;
  auto version = fields::string(*entry, "version");
  auto build = fields::integer(*entry, "build");
  if (!version || !build) return unexpected;

  int64_t ownBuild = own.buildNumber(0);
  std::string ownText = "v" + own.version + " (Build " + std::to_string(ownBuild) + ")";
  if (ownBuild < *build) {
    std::string url;
    // The entry's "dmgUrl" names the other platform's installer and is never offered here; a
    // "debUrl" beside it names ours, else the package's address follows Debian's file naming.
    if (auto deb = fields::string(*entry, "debUrl")) {
      url = *deb;
    } else {
      // The version comes from the network; encoded, it cannot add path segments or a query.
      url = "https://" + downloadHost + "/eq/vornek-eq_" + percentEncodeSegment(*version) + "_" +
            std::string(debianArchitecture()) + ".deb";
    }
    Alert alert{Alert::Style::informational,
                "Update Available \u2014 v" + *version + " (Build " + std::to_string(*build) + ")",
                "You're currently running " + ownText +
                    ". Download the new Debian package (.deb) and open it with your software "
                    "installer, or install it with sudo apt install ./<downloaded file>.",
                {"Download Update (.deb)", "Later"}};
    return {std::move(alert), std::move(url)};
  }
  Alert alert{Alert::Style::informational,
              "VORNEK EQ is Up to Date",
              "You're running " + ownText + ", the latest available release.",
              {"OK"}};
  return {std::move(alert), std::nullopt};
}

UpdateChecker::UpdateChecker(MainLoop& loop, std::string base, std::string download,
                             BuildInfo ownInfo)
    : mainLoop(loop),
      serverBase(std::move(base)),
      downloadHost(std::move(download)),
      own(std::move(ownInfo)),
      alive(std::make_shared<std::atomic<bool>>(true)) {}

UpdateChecker::~UpdateChecker() { alive->store(false); }

std::string UpdateChecker::requestUrl(const std::string& serverBase, int64_t unixSeconds) {
  return serverBase + "/version.json?t=" + std::to_string(unixSeconds);
}

void UpdateChecker::startUpdateCheck(Completion completion) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string url =
      requestUrl(serverBase, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  queue.post([url, alive = alive, loop = &mainLoop, own = own, downloadHost = downloadHost,
              completion = std::move(completion)]() mutable {
    HttpResult answer =
        httpGet(url, {{"Cache-Control", "no-cache"}}, std::chrono::seconds(10), alive.get());
    if (!alive->load()) return;
    // The main loop outlives every component, so posting to it is safe even now; the task
    // itself checks whether the checker is still there.
    UpdateOutcome outcome = evaluateUpdateAnswer(answer, own, downloadHost);
    loop->post([alive, outcome = std::move(outcome), completion = std::move(completion)] {
      if (alive->load()) completion(outcome);
    });
  });
}

}  // namespace vornek
