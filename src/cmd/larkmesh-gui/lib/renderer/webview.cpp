// The program's additions to the kit window: style sheets and calls into the
// page.
#include <algorithm>

#include "cmd/larkmesh-gui/lib/renderer/renderer.h"

namespace lm::cmd::larkmesh_gui::renderer {

namespace {

// A function of one parameter, the style sheet's text, that adds it to the
// document's head. Kept on one line: it is pasted into script text.
constexpr std::string_view kStyleInjection =
    "(function (e) {"
    " var t = document.createElement('style'), d = document.head || "
    "document.getElementsByTagName('head')[0];"
    " t.setAttribute('type', 'text/css');"
    " t.styleSheet ? (t.styleSheet.cssText = e) : t.appendChild(document.createTextNode(e));"
    " d.appendChild(t);"
    " })";

}  // namespace

std::string WebView::InjectCSSText(std::string_view css) {
  std::string script(kStyleInjection);
  script.erase(std::remove_if(script.begin(), script.end(),
                              [](char c) { return c == '\n' || c == '\r'; }),
               script.end());
  auto text = ScriptJSON(std::string(css));
  return base::Sprintf("%s(%s)", script, text.ok() ? *text : std::string("\"\""));
}

void WebView::InjectCSS(std::string_view css) {
  std::string text = InjectCSSText(css);
  Window* w = w_.get();
  w->Dispatch([w, text = std::move(text)] { w->Eval(text); });
}

std::string WebView::CallText(std::string_view fn, const std::vector<std::string>& args) {
  std::string s(fn);
  s += '(';
  for (size_t i = 0; i < args.size(); i++) {
    if (i) s += ',';
    s += args[i];
  }
  s += ");";
  return s;
}

void WebView::CallJsText(std::string text) {
  Window* w = w_.get();
  w->Dispatch([w, text = std::move(text)] { w->Eval(text); });
}

}  // namespace lm::cmd::larkmesh_gui::renderer
