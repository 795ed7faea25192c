#include "platform/secure_random.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>

namespace vornek {

bool secureRandomBytes(void* out, size_t n) {
  if (n == 0) return true;
  if (n <= static_cast<size_t>(INT_MAX) &&
      RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1) {
    return true;
  }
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

}  // namespace vornek
