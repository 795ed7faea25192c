#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video/http_request.h"

namespace vornek::video {

// The newest JPEG of the running capture, with its Motion-JPEG part built once: every stream
// client and every single-frame request shares the same bytes, whatever their number.
//
// Thread safety: every method may be called from any thread; the lock is held for pointer
// copies only.
class LatestFrame {
 public:
  struct Encoded {
    std::shared_ptr<const std::string> jpeg;
    std::shared_ptr<const std::vector<uint8_t>> part;  // boundary, part head, JPEG
    explicit operator bool() const { return jpeg != nullptr; }
  };

  Encoded get() const {
    std::lock_guard<std::mutex> g(lock);
    return current;
  }
  void set(Encoded encoded) {
    std::lock_guard<std::mutex> g(lock);
    current = std::move(encoded);
  }
  static Encoded make(std::string jpeg) {
    std::string text = streamPart(jpeg);
    return {std::make_shared<const std::string>(std::move(jpeg)),
            std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end())};
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    current = {};
  }

 private:
  mutable std::mutex lock;
  Encoded current;
};

}  // namespace vornek::video
