// The images embedded in the program (PNG files of assets/, drawn from the SVG
// sources beside them).
//
// Status images, 128 x 128 RGBA, shown as template images (only their alpha
// counts): IconOffline, IconOffline1, IconOffline2 (connecting animation
// frames), IconOnline, IconForward (exit node in use), IconOfflineWarn (daemon
// socket not connected).
//
// Menu item images, 64 x 64 RGBA, shown in colour: IconActive, IconUnactive,
// IconShareOnline, IconShareOffline.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lm::assets {

using Image = std::span<const uint8_t>;

Image IconOffline();
Image IconOffline1();
Image IconOffline2();
Image IconOnline();
Image IconForward();
Image IconOfflineWarn();

Image IconActive();
Image IconUnactive();
Image IconShareOnline();
Image IconShareOffline();

// The application's icon, 128 x 128 RGBA: what windows show where the icon
// theme has none.
Image AppIcon();

// An image by its name ("IconOnline"); empty for an unknown name.
Image ByName(std::string_view name);

}  // namespace lm::assets
