/*
 * Implements printf-style formatting. Format scans the format string, parses flags, width and
 * precision (literal or taken from '*' arguments) into a fresh FmtState per directive, then asks
 * the next Arg to render itself for the verb. Arg::FormatTo dispatches by kind to the integer,
 * float, text and byte helpers, which build the text and leave width and alignment to
 * FmtState::Pad. Misuse is written inline as "%!..." markers instead of failing. Errorfv runs the
 * same loop and wraps the error matched by the first %w.
 */
#include "base/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "base/utf8.h"

namespace lm::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Inclusive [first, last] code-point ranges sorted by first, which IsPrint binary-searches.
constexpr char32_t kPrintRanges[][2] = {
#include "base/unicode_print.inc"
};

void AppendRune(std::string& out, char32_t r) {
  utf8::Append(out, r);
}

}  // namespace

// ---- Unicode and quoting ----

bool IsPrint(char32_t r) {
  // ASCII is decided directly: space through '~' print, control bytes and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound finds the first range starting above r, so only the range just before it can
  // contain r; r is printable when it is not past that range's last.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const char32_t(&range)[2]) { return v < range[0]; });
  // r lies below the first range's start.
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= (*it)[1];
}

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the quote and backslash is copied without decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {  // fast path
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, width] = utf8::Decode(s, i);
    // A byte that is not valid UTF-8 decodes to width 1 with kRuneError and is escaped from the
    // raw byte, so 0xFF becomes \xff; a real U+FFFD spans three bytes and falls through.
    if (width == 1 && r == utf8::kRuneError) {
      out.append("\\x");
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      i += 1;
      continue;
    }
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    // With ascii_only, every non-ASCII rune is escaped even when printable.
    if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default: {
        char buf[16];
        if (r < ' ' || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
        }
        out.append(buf);
      }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Two extra bytes for the quotes; escapes may grow the string further.
  out.reserve(s.size() + 2);
  AppendQuote(out, s, false);
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s, true);
  return out;
}

namespace {

// A raw backquoted string cannot escape anything, so it is allowed only for valid UTF-8 without
// backquotes, byte-order marks, or control characters other than tab.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8::Decode(s, i);
    if (width == 1 && r == utf8::kRuneError) return false;
    i += width;
    if (r == '`' || r == 0xFEFF) return false;
    if ((r < ' ' && r != '\t') || r == 0x7F) return false;
  }
  return true;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // Out-of-range values and surrogates are replaced before encoding, so the quoted text is always
  // valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string enc;
  AppendRune(enc, r);
  std::string q;
  // Inside single quotes the single quote needs a backslash and the double quote needs none, the
  // reverse of what AppendQuote would write.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  AppendQuote(q, enc, ascii_only);
  // Swap the double quotes for single quotes.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

}  // namespace

// ---- durations ----

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Text is built right to left from the end of buf; w is the index of its first character so far.
  char buf[32];
  int w = sizeof buf;
  int64_t v = d.count();
  bool neg = v < 0;
  // The magnitude is taken in unsigned arithmetic so negating the most negative count cannot
  // overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(v) : uint64_t(v);

  // Writes the fraction of v/10**prec (".12345") omitting trailing zeros, and
  // the decimal point too when the fraction is zero; returns v/10**prec.
  auto frac = [&](uint64_t x, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = int(x % 10);
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      x /= 10;
    }
    if (print) buf[--w] = '.';
    return x;
  };
  auto integer = [&](uint64_t x) {
    if (x == 0) {
      buf[--w] = '0';
      return;
    }
    while (x > 0) {
      buf[--w] = char('0' + x % 10);
      x /= 10;
    }
  };

  constexpr uint64_t kSecond = 1'000'000'000;
  // Below one second a single unit is chosen, and prec is how many digits move into the fraction:
  // 1500 ns gives prec 3, fraction ".5", integer 1, so "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- padding ----

void FmtState::Pad(std::string_view s) {
  if (width <= 0) {
    out_.append(s);
    return;
  }
  // Width counts runes, not bytes, so multi-byte text pads to the same visible width as ASCII.
  int n = static_cast<int>(utf8::RuneCount(s));
  if (n >= width) {
    out_.append(s);
    return;
  }
  size_t pad = static_cast<size_t>(width - n);
  if (minus) {
    out_.append(s);
    out_.append(pad, ' ');
  } else {
    out_.append(pad, zero ? '0' : ' ');
    out_.append(s);
  }
}

namespace fmt_detail {

std::string Demangle(const char* mangled) {
  int status = 0;
  // The demangled name is a malloc'd buffer freed by the deleter; on failure the mangled name is
  // used unchanged.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                           std::free);
  std::string name = status == 0 && d ? d.get() : mangled;
  // Go-style: lm::ipn::Prefs -> ipn.Prefs
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // "lm::" is dropped only at the start of an identifier and other "::" become dots, so
    // "std::vector<lm::base::Error>" becomes "std.vector<base.Error>".
    bool at_ident_start = i == 0 || !(std::isalnum(static_cast<unsigned char>(name[i - 1])) ||
                                      name[i - 1] == '_' || name[i - 1] == ':');
    if (at_ident_start && name.compare(i, 4, "lm::") == 0) {
      i += 4;
    } else if (name.compare(i, 2, "::") == 0) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(name[i++]);
    }
  }
  return out;
}

bool FormatText(FmtState& s, char verb, std::string_view text) {
  switch (verb) {
    case 'v':
    case 's': {
      if (s.prec >= 0) {
        // Precision truncates to that many runes.
        size_t i = 0;
        // Precision counts runes: "héllo" with %.2s keeps "hé", three bytes.
        for (int n = 0; n < s.prec && i < text.size(); n++) i += utf8::Decode(text, i).second;
        text = text.substr(0, i);
      }
      s.Pad(text);
      return true;
    }
    case 'q': {
      std::string q;
      // %#q uses backquotes when the text allows them; otherwise it is double-quoted, and the plus
      // flag forces ASCII escapes.
      if (s.sharp && CanBackquote(text)) {
        q.reserve(text.size() + 2);
        q.push_back('`');
        q.append(text);
        q.push_back('`');
      } else {
        AppendQuote(q, text, s.plus);
      }
      s.Pad(q);
      return true;
    }
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? kLowerHex : kUpperHex;
      std::string h;
      h.reserve(text.size() * 2);
      // Two hex digits per byte. The space flag separates bytes, and with # each spaced byte gets
      // its own prefix: "ab" gives "0x61 0x62" under "% #x" but "0x6162" under "%#x".
      for (size_t i = 0; i < text.size(); i++) {
        if (i > 0 && s.space) h.push_back(' ');
        if (s.sharp && (i == 0 || s.space)) {
          h.push_back('0');
          h.push_back(verb);
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 0xF]);
      }
      s.Pad(h);
      return true;
    }
    default:
      return false;
  }
}

// With # the type name and a brace open the list, map types open with "map[", others with "[";
// CloseList must get the same sharp to match.
void OpenList(FmtState& s, bool sharp, const std::string& type_name) {
  if (sharp) {
    s.Write(type_name);
    s.Write("{");
  } else if (type_name.rfind("map[", 0) == 0) {
    s.Write("map[");
  } else {
    s.Write("[");
  }
}

void CloseList(FmtState& s, bool sharp) {
  s.Write(sharp ? "}" : "]");
}

// Writes "%!verb(type=value)" with the value in plain %v on fresh flags, "%!verb(<nil>)" for nil,
// and "?" when even %v fails.
void BadVerb(FmtState& s, char verb, const Arg& a) {
  s.Write("%!");
  s.out().push_back(verb);
  s.Write("(");
  if (a.kind() == Arg::Kind::kNil) {
    s.Write("<nil>");
  } else {
    s.Write(a.TypeName());
    s.Write("=");
    FmtState plain(s.out());
    if (!a.FormatTo(plain, 'v')) s.Write("?");
  }
  s.Write(")");
}

}  // namespace fmt_detail

// ---- numbers ----

namespace {

// Go's fmtInteger.
void FormatInteger(FmtState& s, uint64_t u, bool neg, int base, char verb) {
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  int prec = 0;
  bool zero_pad = false;
  if (s.prec >= 0) {
    prec = s.prec;
    // Precision 0 with value 0 prints no digits, only padding, which is forced to spaces.
    if (prec == 0 && u == 0) {
      bool z = s.zero;
      s.zero = false;
      s.Pad("");
      s.zero = z;
      return;
    }
  } else if (s.zero && s.width > 0 && !s.minus) {
    prec = s.width;
    if (neg || s.plus || s.space) prec--;
    zero_pad = true;
  }
  // Room for 64 binary digits or the precision's zeros, and a sign and a
  // two-character prefix in front of them.
  char small[80];
  std::string large;
  char* buf = small;
  int size = sizeof small;
  // Precisions above 64 digits use a heap buffer, with eight spare bytes for sign and prefix.
  if (prec > 64) {
    size = prec + 8;
    large.resize(static_cast<size_t>(size));
    buf = large.data();
  }
  int i = size;
  do {
    buf[--i] = digits[u % base];
    u /= base;
  } while (u > 0);
  while (size - i < prec) buf[--i] = '0';
  if (s.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // Octal's # prefix is a single 0, added only when the first digit is not already 0.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = verb;
        buf[--i] = '0';
        break;
    }
  }
  // %O always prefixes "0o", with or without #.
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (neg)
    buf[--i] = '-';
  else if (s.plus)
    buf[--i] = '+';
  else if (s.space)
    buf[--i] = ' ';
  bool z = s.zero;
  // When zeros were already written as digits, or a precision is set, Pad must fill with spaces;
  // the flag is restored for the caller.
  if (zero_pad || s.prec >= 0) s.zero = false;
  s.Pad(std::string_view(buf + i, static_cast<size_t>(size - i)));
  s.zero = z;
}

bool FormatIntVerb(FmtState& s, char verb, uint64_t u, bool neg, bool is_signed) {
  switch (verb) {
    case 'v':
      if (s.sharp && !is_signed) {
        bool sh = s.sharp;
        FormatInteger(s, u, false, 16, 'x');  // %#v of an unsigned value is 0x-hex
        s.sharp = sh;
        return true;
      }
      [[fallthrough]];
    case 'd':
      FormatInteger(s, u, neg, 10, 'd');
      return true;
    case 'b':
      FormatInteger(s, u, neg, 2, 'b');
      return true;
    case 'o':
    case 'O':
      FormatInteger(s, u, neg, 8, verb);
      return true;
    case 'x':
    case 'X':
      FormatInteger(s, u, neg, 16, verb);
      return true;
    case 'c': {
      std::string r;
      // Negative values and values past U+10FFFF print as the replacement rune.
      AppendRune(r, neg || u > 0x10FFFF ? utf8::kRuneError : char32_t(u));
      s.Pad(r);
      return true;
    }
    case 'q':
      s.Pad(QuoteRune(neg || u > 0x10FFFF ? utf8::kRuneError : char32_t(u), s.plus));
      return true;
    case 'U': {
      char buf[40];
      // At least four upper-case hex digits: 0x41 gives "U+0041", and with # and a printable rune,
      // "U+0041 'A'".
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
      std::string t = buf;
      if (s.sharp && u <= 0x10FFFF && IsPrint(char32_t(u))) {
        t += " '";
        AppendRune(t, char32_t(u));
        t += "'";
      }
      s.Pad(t);
      return true;
    }
    default:
      return false;
  }
}

// Decimal digits of |v| and the position of the decimal point, as Go's
// strconv keeps them: value = 0.d1d2d3... * 10^dp, no trailing zeros.
struct Digits {
  char d[800];  // a double's exact decimal expansion has at most 767 significant digits
  int nd = 0;
  int dp = 0;
};

// Parses a "d.ddde+XX" scientific text (from to_chars or %e) into Digits.
void ParseScientific(const char* p, const char* end, Digits& out) {
  out.nd = 0;
  int exp = 0;
  // Collects the mantissa digits and skips the point: "1.2500e+03" gives "12500" and exponent 3,
  // then trailing zeros are dropped to "125" with dp 4, that is 0.125×10^4.
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9' && out.nd < int(sizeof out.d)) out.d[out.nd++] = *p;
  }
  if (p < end && *p == 'e') {
    // The text need not end in a NUL (to_chars writes none): read only up to end.
    ++p;
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  while (out.nd > 0 && out.d[out.nd - 1] == '0') out.nd--;
  // Zero leaves no digits, and dp is set to 0 for it.
  out.dp = out.nd == 0 ? 0 : exp + 1;
}

// Writes prec digits after the point, padding with zeros, and an exponent of at least two digits:
// "125" with dp 4 and prec 2 gives "1.25e+03".
void AppendE(std::string& out, const Digits& dg, int prec, char e) {
  out.push_back(dg.nd == 0 ? '0' : dg.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) out.push_back(i < dg.nd ? dg.d[i] : '0');
  }
  out.push_back(e);
  int exp = dg.nd == 0 ? 0 : dg.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out.append(std::to_string(exp));
}

// The integer part is the first dp digits, padded with zeros; the fraction continues at index dp:
// "125" with dp 1 and prec 2 gives "1.25".
void AppendF(std::string& out, const Digits& dg, int prec) {
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; i++) out.push_back(i < dg.nd ? dg.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; i++) {
      int j = dg.dp + i - 1;
      out.push_back(j >= 0 && j < dg.nd ? dg.d[j] : '0');
    }
  }
}

// snprintf of one double with one precision (format is "%.*e" or alike):
// the text in buf when it fits, else in spill; empty on an encoding error.
std::string_view PrintDouble(std::span<char> buf, std::string& spill, const char* format, int prec,
                             double v) {
  // n is the length snprintf needs; when it does not fit, the second call writes into spill sized
  // for the terminating NUL, which is then trimmed.
  int n = std::snprintf(buf.data(), buf.size(), format, prec, v);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < buf.size()) return {buf.data(), static_cast<size_t>(n)};
  spill.resize(static_cast<size_t>(n) + 1);
  std::snprintf(spill.data(), spill.size(), format, prec, v);
  spill.resize(static_cast<size_t>(n));
  return spill;
}

// %g / %v, as strconv.FormatFloat(v, 'g', prec, bits) does it.
void AppendG(std::string& out, double v, int bits, int prec, char verb) {
  Digits dg;
  char buf[64];
  bool shortest = prec < 0;
  // to_chars in scientific form gives the shortest digits that read back to the same value, at
  // float precision for 32-bit; that digit count becomes prec.
  if (shortest) {
    auto r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                        std::chars_format::scientific)
                        : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    ParseScientific(buf, r.ptr, dg);
    prec = dg.nd;
  } else {
    // A precision of 0 counts as 1, and %e with prec-1 decimals yields exactly prec significant
    // digits.
    if (prec == 0) prec = 1;
    std::string spill;  // every digit asked for: a large precision needs more room
    std::string_view text = PrintDouble(buf, spill, "%.*e", prec - 1, v);
    ParseScientific(text.data(), text.data() + text.size(), dg);
  }
  int eprec = prec;
  if (eprec > dg.nd && dg.nd >= dg.dp) eprec = dg.nd;
  if (shortest) eprec = 6;
  int exp = dg.dp - 1;
  if (dg.nd == 0) exp = 0;
  // Exponent form is used below 1e-4 or at eprec digits and above; in shortest form 1e6 has exp 6
  // and gives "1e+06", while 123456 stays fixed.
  if (exp < -4 || exp >= eprec) {
    if (prec > dg.nd) prec = dg.nd;
    AppendE(out, dg, prec - 1, verb == 'G' ? 'E' : 'e');
    return;
  }
  // The fixed form keeps every significant digit: shortest 0.0001 has one digit and dp -3, so
  // 1-(-3)=4 decimals give "0.0001".
  if (prec > dg.dp) prec = dg.nd;
  AppendF(out, dg, std::max(prec - dg.dp, 0));
}

bool FormatFloat(FmtState& s, char verb, double v, int bits) {
  std::string num;
  // The sign is read with signbit, so -0.0 prints as "-0", and digits are built from the
  // magnitude.
  bool neg = std::signbit(v);
  double a = std::fabs(v);
  if (std::isnan(v)) {
    num = s.plus ? "+NaN" : (s.space ? " NaN" : "NaN");
  } else if (std::isinf(v)) {
    num = neg ? "-Inf" : (s.space && !s.plus ? " Inf" : "+Inf");
  }
  // NaN and Inf are never zero-padded; the flag is restored afterwards.
  if (!num.empty()) {
    bool z = s.zero;
    s.zero = false;
    s.Pad(num);
    s.zero = z;
    return true;
  }
  int prec = s.prec;
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      AppendG(num, a, bits, prec, verb == 'G' ? 'G' : 'g');
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      // The printf format is built per call from the verb, with F mapped to f; precision defaults
      // to 6.
      char fmtbuf[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
      char buf[512];
      std::string spill;
      std::string_view text = PrintDouble(buf, spill, fmtbuf, prec < 0 ? 6 : prec, a);
      if (text.empty()) return false;
      num.assign(text);
      break;
    }
    default:
      return false;
  }
  // The point goes before any exponent: %#.0e of 5 turns "5e+00" into "5.e+00".
  if (s.sharp && verb != 'v' && num.find('.') == std::string::npos) {
    // %#g, %#e, %#f always print a decimal point.
    size_t e = num.find_first_of("eE");
    num.insert(e == std::string::npos ? num.size() : e, ".");
  }
  std::string sign = neg ? "-" : (s.plus ? "+" : (s.space ? " " : ""));
  // Zero padding goes between sign and digits: %08.2f of -3.14159 gives "-0003.14".
  if (s.zero && !s.minus && s.width > int(sign.size() + num.size())) {
    s.Write(sign);
    s.out().append(s.width - sign.size() - num.size(), '0');
    s.Write(num);
    return true;
  }
  s.Pad(sign + num);
  return true;
}

}  // namespace

// ---- Arg ----

std::string Arg::TypeName() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kCustom:
      return vt_->type_name();
    default:
      return type_;
  }
}

bool Arg::FormatTo(FmtState& s, char verb) const {
  switch (kind_) {
    case Kind::kNil:
      if (verb != 'v') return false;
      s.Pad("<nil>");
      return true;
    case Kind::kBool:
      if (verb != 'v' && verb != 't') return false;
      s.Pad(b_ ? "true" : "false");
      return true;
    case Kind::kInt:
      // The magnitude of a negative int is computed unsigned so the minimum value does not
      // overflow.
      return FormatIntVerb(s, verb, i_ < 0 ? uint64_t(0) - uint64_t(i_) : uint64_t(i_), i_ < 0,
                           true);
    case Kind::kUint:
      return FormatIntVerb(s, verb, u_, false, false);
    case Kind::kFloat:
      return FormatFloat(s, verb, f_, bits_);
    case Kind::kString:
      if (verb == 'v' && s.sharp) {
        s.Pad(Quote(s_));
        return true;
      }
      return fmt_detail::FormatText(s, verb, s_);
    case Kind::kBytes:
      // Text verbs treat bytes as a string; %v and %d list decimal values ("[1 255]") and %#v
      // lists hex ("[]byte{0x1, 0xff}").
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        return fmt_detail::FormatText(s, verb, s_);
      }
      if (verb == 'v' || verb == 'd') {
        bool sharp = s.sharp && verb == 'v';
        s.Write(sharp ? "[]byte{" : "[");
        for (size_t i = 0; i < s_.size(); i++) {
          if (i > 0) s.Write(sharp ? ", " : " ");
          FmtState inner(s.out());
          inner.sharp = sharp;
          FormatInteger(inner, static_cast<unsigned char>(s_[i]), false, sharp ? 16 : 10,
                        sharp ? 'x' : 'd');
        }
        s.Write(sharp ? "}" : "]");
        return true;
      }
      return false;
    case Kind::kError:
      if (verb == 'v' && s.sharp) {
        s.Write("&errors.errorString{s:");
        s.Write(Quote(err_->Text()));
        s.Write("}");
        return true;
      }
      return fmt_detail::FormatText(s, verb, err_->Text());
    case Kind::kCustom:
      return vt_->format(s, verb, p_);
  }
  return false;
}

// ---- the formatting loop ----

namespace {

// Formats into out; returns the index of the argument matched by %w, or -1.
int Format(std::string& out, std::string_view f, Args args) {
  int wrapped = -1;
  size_t argn = 0;
  const size_t end = f.size();
  size_t i = 0;
  while (i < end) {
    size_t lasti = i;
    while (i < end && f[i] != '%') i++;
    if (i > lasti) out.append(f.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // skip %

    // Each directive starts from fresh flags, width and precision.
    FmtState s(out);
    // flags
    for (; i < end; i++) {
      char c = f[i];
      if (c == '#')
        s.sharp = true;
      else if (c == '0')
        s.zero = true;
      else if (c == '+')
        s.plus = true;
      else if (c == '-')
        s.minus = true;
      else if (c == ' ')
        s.space = true;
      else
        break;
    }
    // Left alignment always wins over zero padding.
    if (s.minus) s.zero = false;
    // width
    if (i < end && f[i] == '*') {
      i++;
      // A '*' takes the width from the next argument, which must be an integer; a negative one
      // left-aligns, and one past a million is rejected with a marker, leaving no width.
      if (argn < args.size() &&
          (args[argn].kind() == Arg::Kind::kInt || args[argn].kind() == Arg::Kind::kUint)) {
        int64_t w = args[argn].kind() == Arg::Kind::kInt ? args[argn].as_int()
                                                         : int64_t(args[argn].as_uint());
        if (w < 0) {
          s.minus = true;
          s.zero = false;
          w = -w;
        }
        s.width = w > 1'000'000 ? -1 : int(w);
        if (w > 1'000'000) out.append("%!(BADWIDTH)");
        argn++;
      } else {
        out.append("%!(BADWIDTH)");
        if (argn < args.size()) argn++;
      }
    } else {
      int w = -1;
      while (i < end && f[i] >= '0' && f[i] <= '9') {
        // w starts at -1 for no width; digits are capped at one million.
        w = (w < 0 ? 0 : w) * 10 + (f[i] - '0');
        if (w > 1'000'000) w = 1'000'000;
        i++;
      }
      s.width = w;
    }
    // precision
    if (i < end && f[i] == '.') {
      i++;
      if (i < end && f[i] == '*') {
        i++;
        if (argn < args.size() &&
            (args[argn].kind() == Arg::Kind::kInt || args[argn].kind() == Arg::Kind::kUint)) {
          int64_t p = args[argn].kind() == Arg::Kind::kInt ? args[argn].as_int()
                                                           : int64_t(args[argn].as_uint());
          s.prec = p < 0 || p > 1'000'000 ? -1 : int(p);
          if (p < 0 || p > 1'000'000) out.append("%!(BADPREC)");
          argn++;
        } else {
          out.append("%!(BADPREC)");
          if (argn < args.size()) argn++;
        }
      } else {
        // A '.' with no digits means precision 0.
        int p = 0;
        while (i < end && f[i] >= '0' && f[i] <= '9') {
          p = p * 10 + (f[i] - '0');
          if (p > 1'000'000) p = 1'000'000;
          i++;
        }
        s.prec = p;
      }
    }
    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is decoded as a whole rune, so a non-ASCII verb is consumed and reported as one.
    auto [vr, vw] = utf8::Decode(f, i);
    std::string_view verb_text = f.substr(i, vw);
    i += vw;
    char verb = vr < 0x80 ? char(vr) : '?';

    // %% takes no argument; flags written before it are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argn >= args.size()) {
      out.append("%!");
      out.append(verb_text);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[argn++];
    if (vr >= 0x80) {
      out.append("%!");
      out.append(verb_text);
      out.append("(");
      out.append(a.TypeName());
      out.append("=");
      FmtState plain(out);
      if (!a.FormatTo(plain, 'v')) out.append("?");
      out.append(")");
      continue;
    }
    if (verb == 'T') {
      s.Pad(a.TypeName());
      continue;
    }
    // %w accepts only an error or nil and prints it as %v; only the first error argument is
    // remembered for wrapping.
    if (verb == 'w') {
      if (a.kind() == Arg::Kind::kError || a.kind() == Arg::Kind::kNil) {
        if (wrapped < 0 && a.kind() == Arg::Kind::kError) wrapped = int(argn - 1);
        if (!a.FormatTo(s, 'v')) fmt_detail::BadVerb(s, 'w', a);
      } else {
        fmt_detail::BadVerb(s, 'w', a);
      }
      continue;
    }
    // %p is always reported as a bad verb.
    if (verb == 'p' || !a.FormatTo(s, verb)) fmt_detail::BadVerb(s, verb, a);
  }
  // Arguments left over after the format is used up are listed in one EXTRA marker.
  if (argn < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = argn; k < args.size(); k++) {
      if (k > argn) out.append(", ");
      const Arg& a = args[k];
      if (a.kind() == Arg::Kind::kNil) {
        out.append("<nil>");
        continue;
      }
      out.append(a.TypeName());
      out.push_back('=');
      FmtState plain(out);
      if (!a.FormatTo(plain, 'v')) out.append("?");
    }
    out.push_back(')');
  }
  return wrapped;
}

}  // namespace

void Appendf(std::string& out, std::string_view format, Args args) {
  // The %w index is discarded, so %w prints like %v here.
  Format(out, format, args);
}

std::string Sprintfv(std::string_view format, Args args) {
  std::string out;
  // The reservation is only a size guess; the string grows as needed.
  out.reserve(format.size() + 16 * args.size());
  Format(out, format, args);
  return out;
}

Error Errorfv(std::string_view format, Args args) {
  std::string out;
  int wrapped = Format(out, format, args);
  // The index always points at an argument of error kind; the whole formatted text becomes the
  // message and that error its cause.
  if (wrapped >= 0) return Error::Wrap(std::move(out), *args[wrapped].as_error());
  return Error(std::move(out));
}

}  // namespace lm::base
