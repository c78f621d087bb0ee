#include "types/key/key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json.h"

namespace lm::types::key {

namespace detail {

static_assert(std::endian::native == std::endian::little,
              "the hex reader and writer pack little-endian words");

base::Error ParseHex(std::string_view s, std::string_view prefix, Raw32& out) {
  if (!s.starts_with(prefix)) {
    return base::Errorf("key hex string doesn't have expected type prefix %s", prefix);
  }
  s.remove_prefix(prefix.size());
  if (s.size() != 2 * kKeySize) {
    return base::Errorf("key hex has the wrong size, got %d want %d", s.size(), 2 * kKeySize);
  }
  // Eight digits at a time: check that every byte is 0-9, a-f or A-F, then
  // turn each into its value and pack the pairs into four bytes. All digits
  // are checked before any byte is stored, so that out is left alone on error
  // and the bytes go straight to it (building them elsewhere and copying them
  // over would stall on reading back the small stores).
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto in_range = [](uint64_t w, uint8_t lo, uint8_t hi) {  // bytes below 0x80 only
    return (w + kOnes * (0x80 - lo)) & ~(w + kOnes * (0x7F - hi)) & kHigh;
  };
  auto word = [&](size_t i) {
    uint64_t w;
    std::memcpy(&w, s.data() + 8 * i, 8);
    return w;
  };
  uint64_t bad = 0;  // one test for all: texts with a bad digit are rare
  for (size_t i = 0; i < 8; i++) {
    uint64_t w = word(i);
    uint64_t lower = w | (kOnes * 0x20);
    uint64_t ok = (in_range(w, '0', '9') | in_range(lower, 'a', 'f')) & ~(w & kHigh);
    bad |= ok ^ kHigh;
  }
  if (bad != 0) return base::Error("invalid hex character in key");
  for (size_t i = 0; i < 8; i++) {
    uint64_t w = word(i);
    uint64_t v = (w & (kOnes * 0x0F)) + ((w >> 6) & kOnes) * 9;  // letters have bit 6 set
    uint64_t pairs = ((v & 0x00FF00FF00FF00FFull) << 4) | ((v >> 8) & 0x00FF00FF00FF00FFull);
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
    pairs = (pairs | (pairs >> 16)) & 0x00000000FFFFFFFFull;
    uint32_t four = static_cast<uint32_t>(pairs);
    std::memcpy(out.data() + 4 * i, &four, 4);
  }
  return base::Error();
}

namespace {
// Writes prefix + hex into buf; returns the length.
size_t FormatHex(char* buf, std::string_view prefix, const Raw32& k) {
  std::memcpy(buf, prefix.data(), prefix.size());
  char* p = buf + prefix.size();
  // Four key bytes make eight digits at a time: spread the nibbles one per
  // byte (the first most significant, so first in memory), then add '0', or
  // 'a' - 10 to those above 9.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  for (size_t i = 0; i < kKeySize; i += 4) {
    uint64_t x = uint64_t{k[i]} | uint64_t{k[i + 1]} << 16 | uint64_t{k[i + 2]} << 32 |
                 uint64_t{k[i + 3]} << 48;
    uint64_t nibbles = ((x >> 4) & (kOnes * 0x0F)) | ((x & (kOnes * 0x0F)) << 8);
    nibbles &= 0x0F0F0F0F0F0F0F0Full;
    uint64_t letters = ((nibbles + kOnes * 6) >> 4) & kOnes;  // 1 where the nibble is above 9
    uint64_t digits = nibbles + kOnes * '0' + letters * ('a' - '0' - 10);
    std::memcpy(p, &digits, 8);
    p += 8;
  }
  return static_cast<size_t>(p - buf);
}
}  // namespace

void AppendHex(std::string& out, std::string_view prefix, const Raw32& k) {
  char buf[16 + 2 * kKeySize];
  out.append(buf, FormatHex(buf, prefix, k));
}

void WriteHex(base::JsonWriter& w, std::string_view prefix, const Raw32& k) {
  char buf[16 + 2 * kKeySize];
  w.PlainString(std::string_view(buf, FormatHex(buf, prefix, k)));
}

std::string ShortBase64(const Raw32& k) {
  std::string b64 =
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  return "[" + b64.substr(0, 5) + "]";
}

Raw32 X25519Public(const Raw32& priv) {
  Raw32 pub{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != pub.size()) {
    // Only a broken crypto library fails here; the message carries no key bytes.
    std::fprintf(stderr, "panic: X25519 public key derivation failed\n");
    std::abort();
  }
  EVP_PKEY_free(pkey);
  return pub;
}

bool ConstantTimeEqual(const Raw32& a, const Raw32& b) {
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < kKeySize; i++) acc = acc | (a[i] ^ b[i]);
  return acc == 0;
}

namespace {
Raw32 RandomClamped() {
  Raw32 k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    std::fprintf(stderr, "panic: no random bytes for a new key\n");
    std::abort();
  }
  // X25519 clamping, as Curve25519 private keys are stored.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}
}  // namespace

}  // namespace detail

std::string NodePublic::MarshalBinary() const {
  std::string out(kRawPrefix);
  out.append(reinterpret_cast<const char*>(k_.data()), k_.size());
  return out;
}

base::Error NodePublic::UnmarshalBinary(std::string_view raw) {
  if (!raw.starts_with(kRawPrefix)) {
    return base::Errorf("missing/incorrect type prefix %s", kRawPrefix);
  }
  raw.remove_prefix(kRawPrefix.size());
  if (raw.size() != kKeySize) {
    return base::Errorf("incorrect len for NodePublic (%d != %d)", raw.size(), kKeySize);
  }
  std::memcpy(k_.data(), raw.data(), kKeySize);
  return base::Error();
}

NodePrivate NodePrivate::Generate() {
  return FromRaw32(detail::RandomClamped());
}
MachinePrivate MachinePrivate::Generate() {
  return FromRaw32(detail::RandomClamped());
}

}  // namespace lm::types::key
