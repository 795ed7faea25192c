#pragma once
// A small HTTP server on loopback for the clients' tests: fixed answers by path, one
// connection at a time, "Connection: close".

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornek::testkit {

class LoopbackHttpServer {
 public:
  struct Answer {
    Answer(int status, std::string body, std::string extraHead = "")
        : status(status), body(std::move(body)), extraHead(std::move(extraHead)) {}
    int status;
    std::string body;
    std::string extraHead;  // e.g. "Location: ...\r\n"
  };
  // Turns a request target into the path answers are looked up by; the target as it is sent
  // without one.
  using PathDecoder = std::function<std::string(const std::string& target)>;

  explicit LoopbackHttpServer(PathDecoder decode = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // The answer for `path`.
  void set(const std::string& path, Answer answer);
  // `bytes` sent for `path` as they are, the whole reply; "" holds the connection open without
  // a reply until the client gives up.
  void setRaw(const std::string& path, std::string bytes);
  // The answer for every path without one of its own (404 until set).
  void respond(int status, std::string body);
  // The paths asked for, oldest first, so a test can tell that nothing went elsewhere.
  std::vector<std::string> requested();
  // The head of the last request, as it came.
  std::string lastRequest();
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run();

  const PathDecoder decode;
  int fd = -1;
  uint16_t port_ = 0;
  std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::map<std::string, std::string> rawAnswers;
  Answer fallback{404, "Not Found"};
  std::vector<std::string> paths;
  std::string requestHead;
  std::thread thread;
};

// A loopback port that nothing listens on (bound, read and closed again).
uint16_t closedLoopbackPort();

}  // namespace vornek::testkit
