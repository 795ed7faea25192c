#include "platform/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

namespace vornek {
namespace {

// A one-connection-at-a-time HTTP server on loopback with canned answers per path. An answer of
// "" keeps the connection open without replying until the server stops.
class CannedServer {
 public:
  explicit CannedServer(std::initializer_list<std::pair<const std::string, std::string>> answers)
      : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string lastRequest() const { return lastRequest_; }

 private:
  void serve() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      lastRequest_ = request;
      const size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      const std::string answer = answers_.count(path) ? answers_[path] : notFound();
      if (answer.empty()) {
        while (::recv(client, buf, sizeof buf, 0) > 0) {
        }
      } else {
        for (size_t at = 0; at < answer.size();) {
          ssize_t n = ::send(client, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
      }
      ::close(client);
    }
  }
  static std::string notFound() {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
  }

  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string lastRequest_;
};

std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(HttpClient, AnswersStatusesAndRedirects) {
  CannedServer server({
      {"/doc", ok("{\"v\":1}")},
      {"/moved", redirect("/doc")},
      {"/to-file", redirect("file:///etc/passwd")},
      {"/huge", ok(std::string(5 * 1024 * 1024, 'x'))},
  });
  struct Case {
    const char* path;
    bool error;
    long status;
    const char* body;
  } cases[] = {
      {"/doc", false, 200, "{\"v\":1}"},
      {"/moved", false, 200, "{\"v\":1}"},
      {"/missing", false, 404, "nope"},  // a response, not a transport failure
      {"/to-file", true, 0, ""},         // redirects only to http and https
      {"/huge", true, 0, ""},            // runaway bodies are refused, not buffered
  };
  for (const auto& c : cases) {
    HttpResult r =
        httpGet(server.url(c.path), {{"Accept", "application/json"}}, std::chrono::seconds(10));
    EXPECT_EQ(r.error.has_value(), c.error) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_NE(server.lastRequest().find("Accept: application/json\r\n"), std::string::npos);
}

TEST(HttpClient, SilentServerEndsInTimeoutOrWhenTheOwnerGivesUp) {
  CannedServer server({{"/silent", ""}});
  HttpResult timedOut = httpGet(server.url("/silent"), {}, std::chrono::milliseconds(300));
  ASSERT_TRUE(timedOut.error);
  EXPECT_FALSE(timedOut.error->empty());

  std::atomic<bool> keepGoing{false};
  HttpResult abandoned = httpGet(server.url("/silent"), {}, std::chrono::seconds(60), &keepGoing);
  EXPECT_TRUE(abandoned.error) << "returns long before the minute is up";

  EXPECT_TRUE(httpGet("notascheme://x", {}, std::chrono::seconds(1)).error);
}

}  // namespace
}  // namespace vornek
