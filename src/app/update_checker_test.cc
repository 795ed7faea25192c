/*
 * Runs the update check end to end: a real UpdateChecker sends its request to an HTTP server on
 * the loopback interface, and the outcome comes back through a main loop that the test pumps
 * itself. A case sets the server's answer first, then starts a check and compares the alert and
 * download address. One table covers how documents become alerts. The other tests cover an own
 * build that is no number, the request as sent, a failed connection, and a checker destroyed
 * before its answer is delivered.
 */
#include "app/update_checker.h"

#include <gtest/gtest.h>

#include "testing/loopback_http_server.h"

namespace vornek {
namespace {

class UpdateCheckerTest : public ::testing::Test {
 protected:
  // The completion writes to a local by reference. That holds because the checker dies when this
  // returns: its destructor clears the shared flag, and an answer still queued on the loop is then
  // dropped.
  std::optional<UpdateOutcome> check(const std::string& base, const BuildInfo& own) {
    UpdateChecker checker(loop, base, "dl.example.org", own);
    std::optional<UpdateOutcome> outcome;
    checker.startUpdateCheck([&](UpdateOutcome o) { outcome = std::move(o); });
    // Waits longer than the checker's own 10 s transfer limit, so a transfer that times out still
    // arrives as a warning and an empty result means that no completion ran.
    loop.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(15));
    return outcome;
  }

  PumpableMainLoop loop;
  // Every path gets the one answer a case sets.
  testkit::LoopbackHttpServer server;
  // Build 50 is the pivot of the table: 12 and 50 count as up to date, 51 and 60 as updates.
  const BuildInfo own = BuildInfo::from("1.4.0", "50", "");
};

const char* const kUnexpected = "The update server returned an unexpected response.";

TEST_F(UpdateCheckerTest, DocumentsToAlerts) {
  struct Row {
    int status;
    const char* body;
    const char* message;
    const char* informative;
    std::optional<std::string> url;
    const char* why;
  };
  // The rows keep bare c_str() pointers into this string, the offer and the deep document, so all
  // three must outlive the table.
  const std::string upToDate = "You're running v1.4.0 (Build 50), the latest available release.";
  const std::string offer =
      "You're currently running v1.4.0 (Build 50). Download the new Debian package (.deb) and "
      "open it with your software installer, or install it with sudo apt install ./<downloaded "
      "file>.";
  const std::string arch(debianArchitecture());
  // The "macos" entry here is a valid offer of build 51, so the expected warning can only come
  // from the parser refusing the nesting in "x".
  const std::string deep = R"({"macos":{"version":"1.5.0","build":51},"x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  // In the row with version "2.0/../x?y", 60 exceeds 50 and there is no "debUrl", so the address
  // is built from the version: "/" becomes %2F, "?" becomes %3F and the dots stay. The title shows
  // the version unencoded.
  const Row rows[] = {
      {200, R"({"macos":{"version":"1.3.0","build":50}})", "VORNEK EQ is Up to Date",
       upToDate.c_str(), std::nullopt, "same build, whatever the version says"},
      {200, R"({"macos":{"version":"9.9","build":12}})", "VORNEK EQ is Up to Date",
       upToDate.c_str(), std::nullopt, "older build"},
      {200, R"({"macos":{"version":"1.5.0","build":51,"debUrl":"https://x.example/a.deb"}})",
       "Update Available \u2014 v1.5.0 (Build 51)", offer.c_str(),
       std::string("https://x.example/a.deb"), "newer build with its own package address"},
      {200, R"({"macos":{"version":"1.5.0","build":51,"dmgUrl":"https://x.example/a.dmg"}})",
       "Update Available \u2014 v1.5.0 (Build 51)", offer.c_str(),
       "https://dl.example.org/eq/vornek-eq_1.5.0_" + arch + ".deb",
       "the other platform's installer is never offered"},
      {200, R"({"macos":{"version":"1.5.0","build":51.0,"debUrl":7}})",
       "Update Available \u2014 v1.5.0 (Build 51)", offer.c_str(),
       "https://dl.example.org/eq/vornek-eq_1.5.0_" + arch + ".deb",
       "integral float build; non-string address gives the default one"},
      {200, R"({"macos":{"version":"2.0/../x?y","build":60}})",
       "Update Available \u2014 v2.0/../x?y (Build 60)", offer.c_str(),
       "https://dl.example.org/eq/vornek-eq_2.0%2F..%2Fx%3Fy_" + arch + ".deb",
       "version from the network cannot reshape the default address"},
      {500, R"({"macos":{"version":"1.5.0","build":51}})",
       "Update Available \u2014 v1.5.0 (Build 51)", offer.c_str(),
       "https://dl.example.org/eq/vornek-eq_1.5.0_" + arch + ".deb", "status code is not examined"},
      {200, R"({"macos":{"version":"1.5.0","build":"51"}})", "Couldn't Check for Updates",
       kUnexpected, std::nullopt, "build as a string"},
      {200, R"({"macos":{"version":"1.5.0","build":51.5}})", "Couldn't Check for Updates",
       kUnexpected, std::nullopt, "fractional build"},
      {200, R"({"macos":{"build":51}})", "Couldn't Check for Updates", kUnexpected, std::nullopt,
       "version missing"},
      {200, R"({"linux":{"version":"1.5.0","build":51}})", "Couldn't Check for Updates",
       kUnexpected, std::nullopt, "no platform entry"},
      {200, R"({"macos":[1]})", "Couldn't Check for Updates", kUnexpected, std::nullopt,
       "entry not an object"},
      {200, R"([{"macos":{}}])", "Couldn't Check for Updates", kUnexpected, std::nullopt,
       "not an object"},
      {404, "<html>Not Found</html>", "Couldn't Check for Updates", kUnexpected, std::nullopt,
       "HTML error page"},
      {200, "", "Couldn't Check for Updates", kUnexpected, std::nullopt, "empty body"},
      {200, deep.c_str(), "Couldn't Check for Updates", kUnexpected, std::nullopt,
       "nested 100,000 deep"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    server.respond(r.status, r.body);
    auto outcome = check(server.base(), own);
    // Stops the test here, since the lines below dereference the outcome.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->alert.messageText, r.message);
    EXPECT_EQ(outcome->alert.informativeText, r.informative);
    EXPECT_EQ(outcome->downloadUrl, r.url);
    bool isWarning = std::string(r.message) == "Couldn't Check for Updates";
    EXPECT_EQ(outcome->alert.style,
              isWarning ? Alert::Style::warning : Alert::Style::informational);
    // The download button must come first: the app delegate opens the address only for button 0.
    if (r.url) {
      EXPECT_EQ(outcome->alert.buttons,
                (std::vector<std::string>{"Download Update (.deb)", "Later"}));
    } else {
      EXPECT_EQ(outcome->alert.buttons, std::vector<std::string>{"OK"});
    }
  }
}

// "12a" falls back to 0, so even build 1 is offered, and the text shows Build 0 beside the
// unchanged version.
TEST_F(UpdateCheckerTest, OwnBuildThatIsNotANumberComparesAsZero) {
  server.respond(200, R"({"macos":{"version":"0.0.1","build":1}})");
  auto outcome = check(server.base(), BuildInfo::from("1.0", "12a", ""));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->alert.messageText, "Update Available \u2014 v0.0.1 (Build 1)");
  EXPECT_NE(outcome->alert.informativeText.find("v1.0 (Build 0)"), std::string::npos);
}

TEST_F(UpdateCheckerTest, RequestCarriesTimeAndNoCacheHeader) {
  server.respond(200, R"({"macos":{"version":"1","build":1}})");
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  ASSERT_TRUE(check(server.base(), own));
  std::string head = server.lastRequest();
  std::string prefix = "GET /version.json?t=";
  ASSERT_EQ(head.compare(0, prefix.size(), prefix), 0) << head;
  // stoll stops at the space after the digits, so the rest of the request line does no harm.
  long long t = std::stoll(head.substr(prefix.size()));
  // Both times are cut to whole seconds and may be equal.
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5);
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
}

TEST_F(UpdateCheckerTest, TransportErrorShowsItsDescription) {
  auto outcome = check("http://127.0.0.1:" + std::to_string(testkit::closedLoopbackPort()), own);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->alert.style, Alert::Style::warning);
  EXPECT_EQ(outcome->alert.messageText, "Couldn't Check for Updates");
  // The wording depends on the transport, so only its presence and its difference from the
  // bad-document text are checked.
  EXPECT_NE(outcome->alert.informativeText, kUnexpected);
  EXPECT_FALSE(outcome->alert.informativeText.empty());
}

TEST_F(UpdateCheckerTest, NoAnswerAfterTheCheckerIsGone) {
  server.respond(200, R"({"macos":{"version":"1","build":1}})");
  // Declared outside the block because the completion refers to it and the loop is pumped after
  // the checker is gone.
  bool answered = false;
  {
    UpdateChecker checker(loop, server.base(), "dl.example.org", own);
    checker.startUpdateCheck([&](UpdateOutcome) { answered = true; });
  }
  // Without pumping, a posted completion could never run and the check below would prove nothing.
  loop.runFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace vornek
