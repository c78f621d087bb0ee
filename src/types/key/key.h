// Key types: 32-byte keys with prefixed hexadecimal text forms.
//
//   NodePublic     "nodekey:"   a node's public key (also a raw form: "np" + 32 bytes)
//   MachinePublic  "mkey:"      a machine's public key
//   DiscoPublic    "discokey:"  a node's path-discovery public key
//   NodePrivate    "privkey:"   this node's private key
//   MachinePrivate "privkey:"   this machine's private key
//
// The text form is the prefix and 64 lower-case hex digits; reading takes
// either case. The all-zero key is the empty key and is still written in full.
// Private keys are secrets: their text form exists only for JSON (the state
// file and the daemon link); every %v/%s/%q/%x/%#v form prints "[redacted]"
// and no error text carries their bytes. They compare in constant time.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"

namespace lm::base {
class JsonWriter;
}

namespace lm::types::key {

inline constexpr size_t kKeySize = 32;
using Raw32 = std::array<uint8_t, kKeySize>;

namespace detail {

// Parses "<prefix><64 hex digits>" into out.
base::Error ParseHex(std::string_view s, std::string_view prefix, Raw32& out);
// Appends prefix and 64 lower-case hex digits.
void AppendHex(std::string& out, std::string_view prefix, const Raw32& k);
// Writes the text form as a JSON string.
void WriteHex(base::JsonWriter& w, std::string_view prefix, const Raw32& k);
// "[" + the first five characters of the standard Base64 of k + "]".
std::string ShortBase64(const Raw32& k);
// The X25519 public key of a private key.
Raw32 X25519Public(const Raw32& priv);
// Whether a and b are equal, in time independent of their contents.
bool ConstantTimeEqual(const Raw32& a, const Raw32& b);

// The parts every public key type shares; Self supplies kPrefix.
template <class Self>
class PublicKey {
 public:
  static Self FromRaw32(const Raw32& raw) {
    Self s;
    s.k_ = raw;
    return s;
  }
  static base::Result<Self> Parse(std::string_view text) {
    Self s;
    if (base::Error e = ParseHex(text, Self::kPrefix, s.k_)) return e;
    return s;
  }

  bool IsZero() const { return k_ == Raw32{}; }
  const Raw32& raw() const { return k_; }

  // The text form, e.g. "nodekey:0123...".
  std::string String() const {
    std::string out;
    AppendHex(out, Self::kPrefix, k_);
    return out;
  }
  // "[" and the first five Base64 characters of the key, "]".
  std::string ShortString() const { return ShortBase64(k_); }

  std::string MarshalText() const { return String(); }
  base::Error UnmarshalText(std::string_view text) { return ParseHex(text, Self::kPrefix, k_); }
  void WriteJSON(base::JsonWriter& w) const { WriteHex(w, Self::kPrefix, k_); }

  auto operator<=>(const PublicKey&) const = default;

 protected:
  Raw32 k_{};
};

// The parts both private key types share; Self supplies kPrefix and its
// public type.
template <class Self, class Pub>
class PrivateKey {
 public:
  static Self FromRaw32(const Raw32& raw) {
    Self s;
    s.k_ = raw;
    return s;
  }

  bool IsZero() const { return ConstantTimeEqual(k_, Raw32{}); }
  // The matching public key.
  Pub Public() const { return Pub::FromRaw32(X25519Public(k_)); }
  // Constant-time comparison.
  bool Equal(const Self& o) const { return ConstantTimeEqual(k_, o.k_); }
  bool operator==(const PrivateKey& o) const { return ConstantTimeEqual(k_, o.k_); }

  // JSON only: "privkey:" and the hex digits.
  std::string MarshalText() const {
    std::string out;
    AppendHex(out, Self::kPrefix, k_);
    return out;
  }
  base::Error UnmarshalText(std::string_view text) { return ParseHex(text, Self::kPrefix, k_); }
  void WriteJSON(base::JsonWriter& w) const { WriteHex(w, Self::kPrefix, k_); }

  // Every formatting verb shows the same placeholder, never the key.
  void Format(base::FmtState& s, char verb) const {
    if (verb == 'q')
      s.Pad("\"[redacted]\"");
    else
      s.Pad("[redacted]");
  }

  // The bytes, for code that needs the secret itself (never for display).
  const Raw32& raw() const { return k_; }

 protected:
  Raw32 k_{};
};

}  // namespace detail

class NodePublic : public detail::PublicKey<NodePublic> {
 public:
  static constexpr std::string_view kPrefix = "nodekey:";
  static constexpr std::string_view kTypeName = "key.NodePublic";
  static constexpr std::string_view kRawPrefix = "np";

  // The raw form: "np" and the 32 key bytes.
  std::string MarshalBinary() const;
  // Errors: "missing/incorrect type prefix np", "incorrect len for NodePublic (%d != %d)".
  base::Error UnmarshalBinary(std::string_view raw);
};

class MachinePublic : public detail::PublicKey<MachinePublic> {
 public:
  static constexpr std::string_view kPrefix = "mkey:";
  static constexpr std::string_view kTypeName = "key.MachinePublic";
};

class DiscoPublic : public detail::PublicKey<DiscoPublic> {
 public:
  static constexpr std::string_view kPrefix = "discokey:";
  static constexpr std::string_view kTypeName = "key.DiscoPublic";
};

class NodePrivate : public detail::PrivateKey<NodePrivate, NodePublic> {
 public:
  static constexpr std::string_view kPrefix = "privkey:";
  static constexpr std::string_view kTypeName = "key.NodePrivate";
  // A fresh random key.
  static NodePrivate Generate();
};

class MachinePrivate : public detail::PrivateKey<MachinePrivate, MachinePublic> {
 public:
  static constexpr std::string_view kPrefix = "privkey:";
  static constexpr std::string_view kTypeName = "key.MachinePrivate";
  static MachinePrivate Generate();
};

}  // namespace lm::types::key
