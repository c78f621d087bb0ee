// Environment knobs: debug switches and overrides read from variables named
// with the prefix "LM_".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lm::envknob {

// The variable's value; "" when unset.
std::string String(std::string_view name);

// A boolean knob: unset or empty gives def; "1", "t", "T", "TRUE", "true",
// "True" give true and "0", "f", "F", "FALSE", "false", "False" give false. Any
// other value ends the process at once with a message on standard error and
// exit status 1.
bool boolOr(std::string_view name, bool def);

// The boolean a non-empty knob value stands for; nullopt when it is none of
// the accepted spellings.
std::optional<bool> parseBool(std::string_view value);

// A knob read on first use and kept for the rest of the process. Meant for
// process-wide statics:
//
//   static envknob::OnceBool debugDNS("LM_DEBUG_DNS_CACHE", false);
//   if (debugDNS.Get()) ...
class OnceBool {
 public:
  OnceBool(std::string_view name, bool def) : name_(name), def_(def) {}
  bool Get() const {
    std::call_once(once_, [this] { value_ = boolOr(name_, def_); });
    return value_;
  }

 private:
  std::string name_;
  bool def_;
  mutable std::once_flag once_;
  mutable bool value_ = false;
};

class OnceString {
 public:
  explicit OnceString(std::string_view name) : name_(name) {}
  const std::string& Get() const {
    std::call_once(once_, [this] { value_ = String(name_); });
    return value_;
  }

 private:
  std::string name_;
  mutable std::once_flag once_;
  mutable std::string value_;
};

}  // namespace lm::envknob
