#include "app/update_checker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vornek {
namespace {

// A one-route HTTP/1.0-style server on loopback: answers every request with the configured
// status and body and remembers the request head it got.
class TinyHttpServer {
 public:
  TinyHttpServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] { run(); });
  }
  ~TinyHttpServer() {
    stopping = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }

  void respond(int status, std::string body) {
    std::lock_guard<std::mutex> g(mutex);
    answerStatus = status;
    answerBody = std::move(body);
  }
  std::string lastRequest() {
    std::lock_guard<std::mutex> g(mutex);
    return requestHead;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

 private:
  void run() {
    while (!stopping) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> g(mutex);
        requestHead = head;
        reply = "HTTP/1.1 " + std::to_string(answerStatus) +
                " X\r\nContent-Length: " + std::to_string(answerBody.size()) +
                "\r\nConnection: close\r\n\r\n" + answerBody;
      }
      ssize_t ignored = ::write(c, reply.data(), reply.size());
      (void)ignored;
      ::close(c);
    }
  }

  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  int answerStatus = 200;
  std::string answerBody;
  std::string requestHead;
  std::thread thread;
};

class UpdateCheckerTest : public ::testing::Test {
 protected:
  std::optional<UpdateOutcome> check(const std::string& base, const BuildInfo& own) {
    UpdateChecker checker(loop, base, "dl.example.org", own);
    std::optional<UpdateOutcome> outcome;
    checker.startUpdateCheck([&](UpdateOutcome o) { outcome = std::move(o); });
    loop.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(15));
    return outcome;
  }

  PumpableMainLoop loop;
  TinyHttpServer server;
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
  const std::string upToDate = "You're running v1.4.0 (Build 50), the latest available release.";
  const std::string offer =
      "You're currently running v1.4.0 (Build 50). Download the new Debian package (.deb) and "
      "open it with your software installer, or install it with sudo apt install ./<downloaded "
      "file>.";
  const std::string arch(debianArchitecture());
  const std::string deep = R"({"macos":{"version":"1.5.0","build":51},"x":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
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
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->alert.messageText, r.message);
    EXPECT_EQ(outcome->alert.informativeText, r.informative);
    EXPECT_EQ(outcome->downloadUrl, r.url);
    bool isWarning = std::string(r.message) == "Couldn't Check for Updates";
    EXPECT_EQ(outcome->alert.style,
              isWarning ? Alert::Style::warning : Alert::Style::informational);
    if (r.url) {
      EXPECT_EQ(outcome->alert.buttons,
                (std::vector<std::string>{"Download Update (.deb)", "Later"}));
    } else {
      EXPECT_EQ(outcome->alert.buttons, std::vector<std::string>{"OK"});
    }
  }
}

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
  long long t = std::stoll(head.substr(prefix.size()));
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 5);
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
}

TEST_F(UpdateCheckerTest, TransportErrorShowsItsDescription) {
  // A port nothing listens on: bind, read the port, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto outcome = check("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), own);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->alert.style, Alert::Style::warning);
  EXPECT_EQ(outcome->alert.messageText, "Couldn't Check for Updates");
  EXPECT_NE(outcome->alert.informativeText, kUnexpected);
  EXPECT_FALSE(outcome->alert.informativeText.empty());
}

TEST_F(UpdateCheckerTest, NoAnswerAfterTheCheckerIsGone) {
  server.respond(200, R"({"macos":{"version":"1","build":1}})");
  bool answered = false;
  {
    UpdateChecker checker(loop, server.base(), "dl.example.org", own);
    checker.startUpdateCheck([&](UpdateOutcome) { answered = true; });
  }
  loop.runFor(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace vornek
