#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornek {

// Fills out with n bytes from the system's cryptographic random source (OpenSSL's RAND_bytes,
// falling back to getrandom). Returns false only if neither source delivered.
bool secureRandomBytes(void* out, size_t n);

// n secure random bytes, or nothing when no source delivered.
std::optional<std::vector<uint8_t>> randomBytes(size_t n);

// The canonical upper-case text of a version 4 UUID made of 16 random bytes (its version and
// variant bits are set here).
std::string uuidV4Text(const uint8_t (&random)[16]);

}  // namespace vornek
