#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vornek {

// Fills out with n bytes from the system's cryptographic random source (OpenSSL's RAND_bytes,
// falling back to getrandom). Returns false only if neither source delivered.
bool secureRandomBytes(void* out, size_t n);

// n secure random bytes, or nothing when no source delivered.
std::optional<std::vector<uint8_t>> randomBytes(size_t n);

}  // namespace vornek
