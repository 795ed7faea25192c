#pragma once

// Blocking loopback HTTP clients for the video server tests: plain sockets, so the bytes on the
// wire are exactly what a TV sees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "testing/loopback_socket.h"

namespace vornek::video::testing {

using testkit::sendAll;

inline int connectTo(uint16_t port, int receiveBuffer = 0) {
  return testkit::connectLoopback(port, receiveBuffer);
}

// Reads into `buffer` until done(buffer) holds, the peer closes (sets *closed) or the timeout
// passes. Returns done(buffer).
inline bool readUntil(int fd, std::string& buffer,
                      const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout, bool* closed = nullptr,
                      size_t maxPerRead = 65536) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string chunk(maxPerRead, '\0');
  while (!done(buffer)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return done(buffer);
    }
    buffer.append(chunk.data(), static_cast<size_t>(n));
  }
  return true;
}

// Everything until the peer closes; `closed` tells whether it did within the timeout.
inline std::string readToEnd(int fd, std::chrono::milliseconds timeout, bool* closed = nullptr) {
  std::string out;
  bool c = false;
  readUntil(
      fd, out, [](const std::string&) { return false; }, timeout, &c);
  if (closed) *closed = c;
  return out;
}

// One request on a fresh connection; the whole answer.
inline std::string request(uint16_t port, const std::string& head,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, head);
  std::string out = readToEnd(fd, timeout);
  ::close(fd);
  return out;
}

inline std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string bodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Complete stream parts in `buffer` after the response head.
inline int countParts(const std::string& buffer) {
  int n = 0;
  size_t at = 0;
  while ((at = buffer.find("--vornekframe\r\n", at)) != std::string::npos) {
    size_t len = buffer.find("Content-Length: ", at);
    size_t headEnd = buffer.find("\r\n\r\n", at);
    if (len == std::string::npos || headEnd == std::string::npos) break;
    size_t bytes = std::stoul(buffer.substr(len + 16));
    if (buffer.size() < headEnd + 4 + bytes + 2) break;
    ++n;
    at = headEnd + 4 + bytes + 2;
  }
  return n;
}

// Removes the response head (if still there) and the first complete part from `buffer`, so a
// long stream is read without rescanning everything before.
inline void dropFirstPart(std::string& buffer) {
  size_t at = buffer.find("--vornekframe\r\n");
  if (at == std::string::npos) return;
  size_t len = buffer.find("Content-Length: ", at);
  size_t headEnd = buffer.find("\r\n\r\n", at);
  if (len == std::string::npos || headEnd == std::string::npos) return;
  size_t end = headEnd + 4 + std::stoul(buffer.substr(len + 16)) + 2;
  buffer.erase(0, std::min(end, buffer.size()));
}

}  // namespace vornek::video::testing
