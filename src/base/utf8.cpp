/*
 * Decodes and encodes UTF-8 one rune at a time, and builds counting, validation, repair and markup
 * escaping on Decode. Decode reports any invalid byte as kRuneError with width 1. The callers use
 * that width to tell a bad byte from a real U+FFFD, whose width is 3, and each bad byte is then
 * stepped over on its own.
 */
#include "base/utf8.h"

namespace lm::base::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  // i must be below s.size(): p[0] is read before any bounds check, and cont guards the later
  // bytes.
  size_t n = s.size() - i;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 can only start overlong two-byte forms, so they fall through to the error.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t(c0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // After E0 the second byte must be at least A0, otherwise the value fits in two bytes: E0 80
    // 80 would be U+0000.
    if (c0 == 0xE0 && p[1] < 0xA0) return {kRuneError, 1};   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return {kRuneError, 1};  // surrogate
    return {char32_t(c0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    if (c0 == 0xF0 && p[1] < 0x90) return {kRuneError, 1};   // overlong
    if (c0 == 0xF4 && p[1] >= 0x90) return {kRuneError, 1};  // above U+10FFFF
    return {char32_t(c0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                (p[3] & 0x3F),
            4};
  }
  return {kRuneError, 1};
}

void Append(std::string& out, char32_t r) {
  // Values that UTF-8 cannot encode become U+FFFD, written as three bytes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    // An invalid byte counts as one rune, since Decode gives it width 1.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += Decode(s, i).second;
    }
  }
  return n;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    auto [r, w] = Decode(s, i);
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  if (Valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = Decode(s, i);
    if (r == kRuneError && w == 1) {
      // Each bad byte becomes its own three-byte U+FFFD: a, one bad byte and b grow from 3 to 5
      // bytes.
      Append(out, r);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

namespace {

// Characters XML 1.0 allows in a document.
bool DocumentChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = Decode(s, i);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Both quote kinds become numeric references, so the result can sit inside single- or
        // double-quoted attribute values.
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Bad bytes and code points XML forbids, such as U+0000 or U+FFFE, are replaced by U+FFFD.
        if ((r == kRuneError && width == 1) || !DocumentChar(r)) {
          Append(out, kRuneError);
        } else {
          out.append(s.substr(i, width));
        }
    }
    i += width;
  }
  return out;
}

}  // namespace lm::base::utf8
