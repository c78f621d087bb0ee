// Log IDs: generation, text forms and parsing.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "logtail/logtail.h"

namespace lm::logtail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The output is lowercase hex, high nibble first, so byte 0xAB becomes "ab"; 32 bytes always give
// 64 characters.
std::string hexOf(const std::array<uint8_t, 32>& b) {
  std::string s(64, '0');
  for (size_t i = 0; i < 32; i++) {
    s[2 * i] = kHex[b[i] >> 4];
    s[2 * i + 1] = kHex[b[i] & 15];
  }
  return s;
}

// Either case is accepted when parsing, though hexOf writes only lowercase.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allZero(const std::array<uint8_t, 32>& b) {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

}  // namespace

std::string PublicID::MarshalText() const {
  return hexOf(bytes);
}

// The text length is checked before any decoding. Bytes are decoded into a local array, so `bytes`
// stays unchanged on every error.
base::Error PublicID::UnmarshalText(std::string_view text) {
  if (text.size() != 64) {
    return base::Errorf("logtail.PublicID.UnmarshalText: invalid hex length: %d", text.size());
  }
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < 32; i++) {
    int hi = hexVal(text[2 * i]), lo = hexVal(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid hex character");
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  bytes = b;
  return {};
}

bool PublicID::IsZero() const {
  return allZero(bytes);
}

std::string PrivateID::MarshalText() const {
  return hexOf(bytes);
}

// For "abz" the trailing 'z' is reported as an invalid byte; "abc" is an odd length. Only a
// well-formed hex string reaches the length check, which counts decoded bytes, so 62 characters
// report 31. `bytes` is written only on success.
base::Error PrivateID::UnmarshalText(std::string_view text) {
  // Ordinary hexadecimal decoding first (its errors as Go's hex package words
  // them, without quoting the secret itself), then the length.
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexVal(text[i]), lo = hexVal(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return base::Errorf("logtail.PrivateID.UnmarshalText: %v",
                          base::Error("encoding/hex: invalid byte"));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (hexVal(text[i]) < 0) {
      return base::Errorf("logtail.PrivateID.UnmarshalText: %v",
                          base::Error("encoding/hex: invalid byte"));
    }
    return base::Errorf("logtail.PrivateID.UnmarshalText: %v",
                        base::Error("encoding/hex: odd length hex string"));
  }
  if (out.size() != 32) {
    return base::Errorf("logtail.PrivateID.UnmarshalText: invalid hex length: %d", out.size());
  }
  std::copy(out.begin(), out.end(), bytes.begin());
  return {};
}

bool PrivateID::IsZero() const {
  return allZero(bytes);
}

PublicID PrivateID::Public() const {
  PublicID p;
  // The public ID is the SHA-256 digest of the 32 private bytes, so it can be derived from the
  // private ID but not the other way round.
  SHA256(bytes.data(), bytes.size(), p.bytes.data());
  return p;
}

base::Result<PrivateID> NewPrivateID() {
  PrivateID id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    return base::Error("logtail: the random source failed");
  }
  // The low three bits of the first byte are cleared; in the last byte the top bit is cleared and
  // the next one set.
  id.bytes[0] &= 0xF8;
  id.bytes[31] = static_cast<uint8_t>((id.bytes[31] & 0x7F) | 0x40);
  return id;
}

}  // namespace lm::logtail
