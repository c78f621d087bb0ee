/*
 * Exposes the embedded page texts as string views over extern byte arrays and their sizes; nothing
 * is copied or allocated.
 */
#include "gui/gui.h"

#include <cstddef>

namespace lm::gui {
namespace embedded {
extern const unsigned char AppDesktopIndex_data[];
extern const std::size_t AppDesktopIndex_size;
extern const unsigned char AppJs_data[];
extern const std::size_t AppJs_size;
extern const unsigned char AppCss_data[];
extern const std::size_t AppCss_size;
}  // namespace embedded

namespace {
// The view spans exactly size bytes, so no terminating zero is needed and zero bytes inside are
// kept.
std::string_view Text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view AppDesktopIndex() {
  return Text(embedded::AppDesktopIndex_data, embedded::AppDesktopIndex_size);
}
std::string_view AppJs() {
  return Text(embedded::AppJs_data, embedded::AppJs_size);
}
std::string_view AppCss() {
  return Text(embedded::AppCss_data, embedded::AppCss_size);
}

}  // namespace lm::gui
