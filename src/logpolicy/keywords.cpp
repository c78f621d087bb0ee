// The keyword filter: one replacement table, applied left to right.
#include <array>
#include <cstring>

#include "buildcfg.h"
#include "logpolicy/logpolicy.h"

namespace lm::logpolicy {

namespace {

struct Keyword {
  std::string_view search, replacement;
};

// At a position where several search strings start, the one listed first
// wins (not the longest).
constexpr std::array<Keyword, 27> kKeywords = {{
    {"logtail", "logcent"},
    {"envknob", "larkenv"},
    {"magicsock", "larksock"},
    {"wgengine", "wireguard"},
    {"zaro", "relay"},
    {"ZARO", "RELAY"},
    {"Zaro", "Relay"},
    {"IPN", "LKM"},
    {"ipnserver", "lkmserver"},
    {"ipn", "lkm"},
    {"tsdial", "lkdial"},
    {"tsnet", "lknet"},
    {"tailcfg", "lkcfg"},
    {"ts2021", "v2021"},
    {"logpolicy", "llogpolicy"},
    {"control:", "larkcontrol:"},
    {"/tsnet", "/veradoz"},
    {"/ipn", "/ipnetwork"},
    {"/zaro", "/zarede"},
    {"/tailcfg", "/larkcfg"},
    {"/tstime", "/larktime"},
    {"/ts", "/lark"},
    {"wireguard: Reconfig:", "wireguard.UpdateConfig:"},
    {"Accept: ICMPv4", "Packet ICMPv4 Accept"},
    {"peerapi:", "lark node api:"},
    {"health(", "health module("},
    {buildcfg::kLogFilterHostFrom, buildcfg::kLogFilterHostTo},
}};

// For each byte, the table rows whose search string starts with it, in table
// order (row numbers, ended by 0xFF).
struct FirstByteIndex {
  std::array<std::array<uint8_t, kKeywords.size() + 1>, 256> rows{};
  FirstByteIndex() {
    for (auto& r : rows) r.fill(0xFF);
    std::array<size_t, 256> n{};
    for (size_t i = 0; i < kKeywords.size(); ++i) {
      if (kKeywords[i].search.empty()) continue;
      auto b = static_cast<uint8_t>(kKeywords[i].search[0]);
      rows[b][n[b]++] = static_cast<uint8_t>(i);
    }
  }
};

const FirstByteIndex& Index() {
  static const FirstByteIndex index;
  return index;
}

}  // namespace

bool ReplaceKeywords(std::string_view in, std::string& out) {
  const FirstByteIndex& index = Index();
  bool replaced = false;
  size_t copied = 0;  // in[copied, i) is still to be copied to out
  size_t i = 0;
  while (i < in.size()) {
    const auto& rows = index.rows[static_cast<uint8_t>(in[i])];
    const Keyword* hit = nullptr;
    for (uint8_t r : rows) {
      if (r == 0xFF) break;
      std::string_view s = kKeywords[r].search;
      if (in.size() - i >= s.size() && std::memcmp(in.data() + i, s.data(), s.size()) == 0) {
        hit = &kKeywords[r];
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    if (!replaced) {
      out.clear();
      out.reserve(in.size() + 32);
      replaced = true;
    }
    out.append(in.data() + copied, i - copied);
    out.append(hit->replacement);
    i += hit->search.size();
    copied = i;
  }
  if (replaced) out.append(in.data() + copied, in.size() - copied);
  return replaced;
}

std::string ReplaceKeywords(std::string_view in) {
  std::string out;
  if (!ReplaceKeywords(in, out)) out.assign(in);
  return out;
}

base::Error ReplaceKeywordWrapper::Write(std::string_view line, size_t* n) {
  thread_local std::string scratch;
  std::string_view filtered = ReplaceKeywords(line, scratch) ? std::string_view(scratch) : line;
  return w_(filtered, n);
}

}  // namespace lm::logpolicy
