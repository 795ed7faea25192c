#include "companion/companion_protocol.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>

#include "companion/hex.h"

namespace vornek::companion {

std::string computeProof(const std::vector<uint8_t>& token, std::string_view text,
                         std::string_view label) {
  std::string message;
  message.reserve(text.size() + kProofSeparator.size() + label.size());
  message.append(text).append(kProofSeparator).append(label);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), token.empty() ? &kEmpty : token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLength);
  // HMAC leaves an error queue behind for the calling thread. The server's queue threads can end
  // after OpenSSL's exit clean-up (a queue destroyed by its own task is detached), and that state
  // was then never freed (LeakSanitizer, 904 bytes): proofs are rare, so it is released at once.
  OPENSSL_thread_stop();
  return hexEncode(mac, macLength);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

namespace {

void appendCodePoint(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string repairUtf8(std::string_view bytes) {
  // Lines longer than INT32_MAX never reach here (the framer caps them far below).
  if (bytes.size() > INT32_MAX) bytes = bytes.substr(0, INT32_MAX);
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    appendCodePoint(out, c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::optional<std::string> normalizeText(std::string_view text, size_t maxCharacters) {
  const std::string valid = repairUtf8(text);
  // Code points without Cc and Cf, then trimmed of white space at both ends.
  std::vector<UChar32> kept;
  kept.reserve(valid.size());
  const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const int32_t length = static_cast<int32_t>(valid.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) continue;
    kept.push_back(c);
  }
  size_t first = 0, last = kept.size();
  while (first < last && u_isUWhiteSpace(kept[first])) ++first;
  while (last > first && u_isUWhiteSpace(kept[last - 1])) --last;
  if (first == last) return std::nullopt;
  std::string cleaned;
  cleaned.reserve(last - first);
  for (size_t i = first; i < last; ++i) appendCodePoint(cleaned, kept[i]);

  // Keep the first maxCharacters user-perceived characters.
  UErrorCode status = U_ZERO_ERROR;
  UText* ut =
      utext_openUTF8(nullptr, cleaned.data(), static_cast<int64_t>(cleaned.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    if (ut) utext_close(ut);
    return std::nullopt;
  }
  it->setText(ut, status);
  int32_t end = it->first();
  for (size_t n = 0; n < maxCharacters; ++n) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  utext_close(ut);
  if (end <= 0) return std::nullopt;
  cleaned.resize(static_cast<size_t>(end));
  // A cut after a space ("Living " of "Living Room") would leave white space at the end again.
  while (!cleaned.empty()) {
    int32_t i = static_cast<int32_t>(cleaned.size());
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(cleaned.data()), 0, i, c);
    if (!u_isUWhiteSpace(c)) break;
    cleaned.resize(static_cast<size_t>(i));
  }
  return cleaned;
}

void LineFramer::append(const uint8_t* data, size_t size) {
  if (dropping) {
    const void* lf = size ? std::memchr(data, '\n', size) : nullptr;
    if (!lf) return;
    dropping = false;
    const size_t skip = static_cast<const uint8_t*>(lf) - data + 1;
    data += skip;
    size -= skip;
  }
  if (consumed > 0) {
    buffer.erase(0, consumed);
    tailStart -= consumed;
    consumed = 0;
  }
  const size_t oldSize = buffer.size();
  buffer.append(reinterpret_cast<const char*>(data), size);
  if (const void* lf = size ? memrchr(data, '\n', size) : nullptr) {
    tailStart = oldSize + (static_cast<const uint8_t*>(lf) - data) + 1;
  }
  // The unterminated tail has passed the limit: drop it and everything up to its line feed.
  if (buffer.size() - tailStart > maxLine) {
    buffer.resize(tailStart);
    dropping = true;
  }
}

std::optional<std::string> LineFramer::nextLine() {
  while (consumed < tailStart) {
    const char* start = buffer.data() + consumed;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', tailStart - consumed));
    const size_t lineLength = static_cast<size_t>(lf - start);
    consumed += lineLength + 1;
    // A complete line can exceed the limit when it arrived within one read.
    if (lineLength > maxLine) continue;
    return repairUtf8(std::string_view(start, lineLength));
  }
  return std::nullopt;
}

}  // namespace vornek::companion
