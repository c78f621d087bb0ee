// UTF-8 decoding and encoding with Go's rules: an invalid byte decodes as
// U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lm::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at s[i]; returns the rune and its width in bytes (1 for an
// invalid byte, which decodes as kRuneError). i must be < s.size().
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i);

// Appends the UTF-8 encoding of r (kRuneError for surrogates and values above
// U+10FFFF).
void Append(std::string& out, char32_t r);

// The number of runes in s (each invalid byte counts as one).
size_t RuneCount(std::string_view s);

// Whether s is valid UTF-8.
bool Valid(std::string_view s);

// s with every byte that does not start valid UTF-8 replaced by U+FFFD, as
// Go's decoders read such text.
std::string ToValid(std::string_view s);

// s as text of an HTML or XML document or attribute value: &, <, >, " and '
// escaped as entities, invalid bytes and characters a document may not hold
// (controls other than tab, newline and carriage return; U+FFFE, U+FFFF)
// replaced by U+FFFD.
std::string EscapeMarkup(std::string_view s);

}  // namespace lm::base::utf8
