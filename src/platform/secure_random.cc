#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vornek {

// The kernel's generator, not OpenSSL's: RAND_bytes keeps a generator per calling thread, and
// a queue thread that ends after OpenSSL's exit clean-up leaves it behind (LeakSanitizer saw it
// from the PCM queue's thread). getrandom(2) keeps no state in the process.
bool secureRandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::vector<uint8_t>> randomBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (!secureRandomBytes(bytes.data(), n)) return std::nullopt;
  return bytes;
}

std::string uuidV4Text(const uint8_t (&random)[16]) {
  uint8_t b[16];
  std::memcpy(b, random, sizeof b);
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

}  // namespace vornek
