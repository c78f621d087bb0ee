// The web page embedded in the program, as built into gui/dist at build time:
// the loader page the window loads first, and the application's script and
// style sheet that the loader page asks for (appLoadUI).
//
// The texts are constant data of the program; any thread may read them.
#pragma once

#include <string_view>

namespace lm::gui {

// The loader page, an HTML document ("index.html").
std::string_view AppDesktopIndex();
// The application script ("app.js").
std::string_view AppJs();
// The application style sheet ("app.css").
std::string_view AppCss();

}  // namespace lm::gui
