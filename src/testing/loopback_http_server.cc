/*
 * Serves canned replies from one background thread, which accepts a connection, reads the request
 * head, picks the reply by path and writes it before it accepts the next. Test threads change the
 * answers and read the request log under the mutex that this thread also takes, so an answer must
 * be set before the request that needs it.
 */
#include "testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornek::testkit {

namespace {

// A socket bound to an ephemeral loopback port; `port` receives it.
int bindLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port in addr was left 0, which lets the kernel pick a free one; the name read back here
  // tells which.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(PathDecoder decode) : decode(std::move(decode)) {
  fd = bindLoopback(port_);
  ::listen(fd, 8);
  // Started last, since run accepts on fd at once and the socket must be listening by then.
  thread = std::thread([this] { run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The shutdown makes a waiting accept fail, which ends run. A client held open by an empty raw
  // reply delays the join until it hangs up.
  thread.join();
}

void LoopbackHttpServer::set(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> g(mutex);
  answers.insert_or_assign(path, std::move(answer));
}

void LoopbackHttpServer::setRaw(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> g(mutex);
  rawAnswers.insert_or_assign(path, std::move(bytes));
}

void LoopbackHttpServer::respond(int status, std::string body) {
  std::lock_guard<std::mutex> g(mutex);
  fallback = Answer(status, std::move(body));
}

std::vector<std::string> LoopbackHttpServer::requested() {
  std::lock_guard<std::mutex> g(mutex);
  return paths;
}

std::string LoopbackHttpServer::lastRequest() {
  std::lock_guard<std::mutex> g(mutex);
  return requestHead;
}

void LoopbackHttpServer::run() {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // "GET <target> HTTP/1.1"
    const size_t start = head.find(' ') + 1;
    // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, which leaves "/a".
    const std::string target = head.substr(start, head.find(' ', start) - start);
    const std::string path = decode ? decode(target) : target;
    std::string reply;
    {
      std::lock_guard<std::mutex> g(mutex);
      paths.push_back(path);
      requestHead = head;
      // A raw answer wins over one given to set for the same path.
      if (auto raw = rawAnswers.find(path); raw != rawAnswers.end()) {
        reply = raw->second;
      } else {
        auto it = answers.find(path);
        const Answer& answer = it != answers.end() ? it->second : fallback;
        reply = "HTTP/1.1 " + std::to_string(answer.status) +
                " X\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                answer.extraHead + "Connection: close\r\n\r\n" + answer.body;
      }
    }
    if (reply.empty()) {
      // Reads and drops input until the client closes or fails; no other connection is served
      // meanwhile.
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    for (size_t sent = 0; sent < reply.size();) {
      ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

uint16_t closedLoopbackPort() {
  uint16_t port = 0;
  ::close(bindLoopback(port));
  return port;
}

}  // namespace vornek::testkit
