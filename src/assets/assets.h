// The images embedded in the program (PNG files of assets/, drawn from the SVG
// sources beside them).
//
// Status images, 128 x 128 RGBA, shown as template images (only their alpha
// counts): IconOffline, IconOffline1, IconOffline2 (connecting animation
// frames), IconOnline, IconForward (exit node in use), IconOfflineWarn (daemon
// socket not connected). Each is drawn from a symbolic icon (SymbolicOf),
// which is what Linux tray hosts show.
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

// A symbolic icon: a monochrome SVG under an icon name that ends in
// "-symbolic". Its shapes are filled with currentColor in the class
// "ColorScheme-Text", whose colour the style element "current-color-scheme"
// sets: tray hosts paint such icons in the panel's text colour.
struct Symbolic {
  std::string_view name;  // "larkmesh-online-symbolic"; empty for none
  Image svg;
};
// The symbolic icon the status image is drawn from (the image as one of the
// functions above returns it); empty for any other image.
Symbolic SymbolicOf(Image statusImage);

// The application's icon, 128 x 128 RGBA: what windows show where the icon
// theme has none.
Image AppIcon();

// An image by its name ("IconOnline"); empty for an unknown name.
Image ByName(std::string_view name);

}  // namespace lm::assets
