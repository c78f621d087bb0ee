// The desktop bridge: an application indicator (libayatana-appindicator3) with a
// GtkMenu, on the GTK main loop of the process's main thread.
//
// The indicator registers with a StatusNotifierWatcher where one runs and shows
// an XEmbed tray icon otherwise; it registers again when a watcher appears later.
// Hosts read the status image as a file from the indicator's icon theme path, so
// each new image is written once under $XDG_RUNTIME_DIR with a name of its own.
// A symbolic status image is written as "<name>-<colour>-symbolic.svg": hosts
// that recolour symbolic icons (GNOME Shell's, KDE's, GTK panels) paint it in
// the panel's text colour; others show it in the colour it is written in,
// light on a desktop with a dark colour scheme and dark otherwise.
//
// Menu entries: a plain item is a GtkImageMenuItem (the kind that shows an
// image beside its label), a check item a GtkCheckMenuItem and a radio item a
// GtkCheckMenuItem drawn as a radio item (not a GtkRadioMenuItem group, which
// would insist on one active member while the program sets every mark
// itself). Entries are found by id through a table kept on the user
// interface thread; each entry also keeps its id as object data ("lm-id").
// A batch of changes is made in one hand-over to the user interface thread.
//
// Entry images: each distinct image is decoded, scaled and encoded as PNG once,
// and shared by the entries that show it. The GTK menu draws it from an image
// surface, which the menu exporter (libdbusmenu-gtk) leaves alone; the bridge
// gives the exporter's copy of the entry the shared PNG bytes itself. Given a
// pixbuf, the exporter would encode it again for every entry.
// The GTK menu itself is shown only where no tray host reads the exported
// menu (the XEmbed fallback), so an entry gets its image widget when its menu
// is first shown, not when the image is set: a large device list costs no
// image widgets on a desktop with a tray host.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-gtk/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "desktop/color_scheme.h"
#include "desktop/desktop.h"
#include "tray/tray.h"
#include "types/logger/logger.h"

// GtkImageMenuItem is deprecated in GTK 3, but it is what the menu exporter
// (dbusmenu) turns into item images.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace lm::tray {
namespace {

constexpr int kImageSize = 16;
// How long an indicator may take to register with a tray host that has
// appeared, and how often in a row it is made again when it does not.
constexpr guint kRegistrationGrace = 3;
constexpr int kMaxRemakes = 3;
constexpr const char* kIdKey = "lm-id";
constexpr const char* kCheckedKey = "lm-checked";
// An entry's image as the exporter shows it: PNG bytes (a GVariant "ay").
constexpr const char* kIconDataKey = "lm-icon-data";
// An entry's image as the GTK menu draws it (a cairo surface), and the one its
// image widget draws now.
constexpr const char* kSurfaceKey = "lm-surface";
constexpr const char* kShownSurfaceKey = "lm-shown-surface";
// The exporter's property for an entry's image in PNG bytes.
constexpr const char* kIconDataProperty = "icon-data";

// Distinct item images kept decoded; past this many the cache starts afresh.
constexpr size_t kMaxCachedImages = 32;

uint32_t IdOf(GtkWidget* w) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), kIdKey));
}

// Decodes PNG bytes; null when they are not an image.
GdkPixbuf* Decode(std::span<const uint8_t> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pix = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix) g_object_ref(pix);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pix;
}

// A template image: the alpha channel of pix in one colour.
GdkPixbuf* Tint(GdkPixbuf* pix, const GdkRGBA& color) {
  GdkPixbuf* src =
      gdk_pixbuf_get_has_alpha(pix) ? g_object_ref(pix) : gdk_pixbuf_add_alpha(pix, FALSE, 0, 0, 0);
  GdkPixbuf* out = gdk_pixbuf_copy(src);
  g_object_unref(src);
  int w = gdk_pixbuf_get_width(out), h = gdk_pixbuf_get_height(out);
  int stride = gdk_pixbuf_get_rowstride(out);
  guchar* px = gdk_pixbuf_get_pixels(out);
  auto r = static_cast<guchar>(color.red * 255 + 0.5),
       g = static_cast<guchar>(color.green * 255 + 0.5),
       b = static_cast<guchar>(color.blue * 255 + 0.5);
  for (int y = 0; y < h; y++) {
    guchar* row = px + y * stride;
    for (int x = 0; x < w; x++) {
      row[x * 4 + 0] = r;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = b;
    }
  }
  return out;
}

GdkPixbuf* ScaleTo(GdkPixbuf* pix, int size) {
  if (gdk_pixbuf_get_width(pix) == size && gdk_pixbuf_get_height(pix) == size) {
    return GDK_PIXBUF(g_object_ref(pix));
  }
  return gdk_pixbuf_scale_simple(pix, size, size, GDK_INTERP_HYPER);
}

// The symbolic icon with its "current-color-scheme" style drawing it in
// `color` ("#rrggbb"): what hosts that do not recolour it show.
std::string SymbolicIn(std::span<const uint8_t> svg, const std::string& color) {
  std::string s(svg.begin(), svg.end());
  size_t id = s.find("id=\"current-color-scheme\"");
  if (id == std::string::npos) return s;
  size_t open = s.find('>', id);
  size_t close = s.find("</style>", id);
  if (open == std::string::npos || close == std::string::npos || close < open) return s;
  return s.replace(open + 1, close - open - 1, ".ColorScheme-Text { color: " + color + "; }");
}

std::string HexColor(const GdkRGBA& c) {
  auto byte = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  return base::Sprintf("#%02x%02x%02x", byte(c.red), byte(c.green), byte(c.blue));
}

std::string ValidUTF8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string EscapeUnderscores(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

class AppIndicatorBridge final : public Bridge {
 public:
  explicit AppIndicatorBridge(AppIndicatorOptions opts) : opts_(std::move(opts)) {}

  ~AppIndicatorBridge() override {
    // GTK objects belong to the user interface thread; elsewhere they are left
    // alone (the process is ending).
    if (!indicator_ || !desktop::OnUIThread()) {
      (void)schemeWatch_.release();  // left alone with the rest
      return;
    }
    if (readyIdle_) g_source_remove(readyIdle_);
    schemeWatch_.reset();
    if (registrationCheck_) g_source_remove(registrationCheck_);
    if (hostWatch_) g_bus_unwatch_name(hostWatch_);
    g_object_unref(indicator_);
    if (sessionBus_) g_object_unref(sessionBus_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    items_.clear();
    ClearImages();
    RemoveIconFiles();
  }

  void attach(BridgeHost* host) override { host_ = host; }

  void registerSystray() override {
    if (base::Error err = desktop::InitUI()) {
      Logf("tray: cannot start the user interface: %v", err);
      failed_ = true;
      return;
    }
    desktop::RunOnUI([this] { CreateIndicator(); });
    // The status item exists; the program hears so once the loop runs.
    readyIdle_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<AppIndicatorBridge*>(data);
          self->readyIdle_ = 0;
          self->host_->systray_ready();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  int nativeLoop() override {
    if (failed_) return 1;
    desktop::RunUILoop();
    RemoveIconFiles();
    return 0;
  }

  void setIcon(std::span<const uint8_t> png, bool isTemplate) override {
    std::vector<uint8_t> bytes(png.begin(), png.end());
    OnUI([&] {
      statusPNG_ = std::move(bytes);
      statusTemplate_ = isTemplate;
      statusSymbolic_.clear();
      statusSVG_.clear();
      ShowStatusIcon();
    });
  }

  void setSymbolicIcon(const std::string& name, std::span<const uint8_t> svg,
                       std::span<const uint8_t> png) override {
    if (name.empty() || svg.empty() || name.find('/') != std::string::npos ||
        !name.ends_with("-symbolic")) {
      return setIcon(png, true);
    }
    std::vector<uint8_t> bytes(png.begin(), png.end());
    std::vector<uint8_t> svgBytes(svg.begin(), svg.end());
    OnUI([&] {
      statusPNG_ = std::move(bytes);
      statusTemplate_ = true;
      statusSymbolic_ = name;
      statusSVG_ = std::move(svgBytes);
      ShowStatusIcon();
    });
  }

  void setMenuItemIcon(std::span<const uint8_t> png, uint32_t menuId, bool isTemplate) override {
    MenuChange c = MenuChange::Icon(menuId, std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end()), isTemplate);
    apply({&c, 1});
  }

  void setTitle(const std::string& title) override {
    std::string t = ValidUTF8(title);
    OnUI([&] {
      label_ = t;
      app_indicator_set_label(indicator_, t.c_str(), nullptr);
    });
  }

  void setTooltip(const std::string& tooltip) override {
    std::string t = ValidUTF8(tooltip);
    // Hosts show the indicator's title as its tooltip.
    OnUI([&] {
      title_ = t;
      app_indicator_set_title(indicator_, t.c_str());
    });
  }

  void add_or_update_menu_item(uint32_t menuId, uint32_t parentMenuId, const std::string& title,
                               const std::string& tooltip, bool disabled, bool checked,
                               ItemKind kind) override {
    MenuChange c = MenuChange::AddOrUpdate(menuId, parentMenuId, title, tooltip, disabled, checked, kind);
    apply({&c, 1});
  }

  void add_separator(uint32_t menuId) override {
    MenuChange c = MenuChange::Of(MenuChange::Op::kSeparator, menuId);
    apply({&c, 1});
  }

  void hide_menu_item(uint32_t menuId) override {
    MenuChange c = MenuChange::Of(MenuChange::Op::kHide, menuId);
    apply({&c, 1});
  }

  void show_menu_item(uint32_t menuId) override {
    MenuChange c = MenuChange::Of(MenuChange::Op::kShow, menuId);
    apply({&c, 1});
  }

  void remove_menu_item(uint32_t menuId) override {
    MenuChange c = MenuChange::Of(MenuChange::Op::kRemove, menuId);
    apply({&c, 1});
  }

  void apply(std::span<const MenuChange> changes) override {
    // Texts are made fit for GTK here, on the calling thread.
    std::vector<std::pair<std::string, std::string>> texts(changes.size());
    for (size_t i = 0; i < changes.size(); i++) {
      if (changes[i].op != MenuChange::Op::kAddOrUpdate) continue;
      texts[i] = {EscapeUnderscores(ValidUTF8(changes[i].title)), ValidUTF8(changes[i].tooltip)};
    }
    OnUI([&] {
      for (size_t i = 0; i < changes.size(); i++) Change(changes[i], texts[i].first, texts[i].second);
      AppendPending();
    });
  }

  void quit() override {
    OnUI([&] {
      // The exit handler may end the process right away.
      RemoveIconFiles();
      host_->systray_on_exit();
      desktop::QuitUILoop();
    });
  }

 private:
  template <class... A>
  void Logf(std::string_view format, const A&... a) {
    const base::Arg args[] = {base::Arg(a)...};
    if (opts_.logf) {
      opts_.logf(format, args);
    } else {
      types::logger::Std().Printv(format, args);  // the process's own line logger
    }
  }

  // Runs fn on the user interface thread and waits; nothing happens when the
  // user interface is not there (it could not start, or it has ended).
  void OnUI(const std::function<void()>& fn) {
    if (failed_) return;
    desktop::RunOnUI([&] {
      if (menu_) fn();
    });
  }

  void CreateIndicator() {
    iconDir_ = MakeIconDir();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    WatchShown(menu_);
    if (!iconDir_.empty()) {
      // The XEmbed fallback icon looks the image up in the default icon theme,
      // and the library scans that theme's search path for the directory
      // without stopping at the end of the list: it must be found there.
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      gtk_icon_theme_append_search_path(theme, iconDir_.c_str());
      if (char* real = realpath(iconDir_.c_str(), nullptr)) {
        if (iconDir_ != real) gtk_icon_theme_append_search_path(theme, real);
        free(real);
      }
    }
    // Template images, and symbolic ones for hosts that do not recolour them,
    // follow the desktop's colour scheme: drawn again when it changes.
    schemeWatch_ = std::make_unique<desktop::ColorSchemeWatch>(
        [this](desktop::ColorScheme) { ShowStatusIcon(); });
    MakeIndicator();
    WatchTrayHost();
  }

  // Makes the indicator and gives it what the program has set so far.
  void MakeIndicator() {
    indicator_ = app_indicator_new(opts_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!iconDir_.empty()) app_indicator_set_icon_theme_path(indicator_, iconDir_.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // A remade indicator exports the menu afresh.
    for (auto& [id, w] : items_) {
      (void)id;
      if (g_object_get_data(G_OBJECT(w), kIconDataKey)) ExportIcon(w);
    }
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    if (!label_.empty()) app_indicator_set_label(indicator_, label_.c_str(), nullptr);
    ShowStatusIcon();
  }

  // The indicator connects to the session bus and looks for the tray host's
  // watcher at the same time; when it hears of the watcher before its
  // connection is made, it never registers its item (and shows no fallback
  // icon either). So the bridge watches for the host too: an indicator that is
  // still not registered a while after the host appeared is made again.
  void WatchTrayHost() {
    GError* gerr = nullptr;
    sessionBus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerr);
    if (!sessionBus_) {
      Logf("[unexpected] tray: no session bus: %s", gerr ? gerr->message : "");
      if (gerr) g_error_free(gerr);
      return;
    }
    hostWatch_ = g_bus_watch_name_on_connection(
        sessionBus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* b = static_cast<AppIndicatorBridge*>(self);
          b->remakes_ = 0;
          b->ScheduleRegistrationCheck();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* b = static_cast<AppIndicatorBridge*>(self);
          if (b->registrationCheck_) g_source_remove(b->registrationCheck_);
          b->registrationCheck_ = 0;
        },
        this, nullptr);
  }

  void ScheduleRegistrationCheck() {
    if (registrationCheck_) g_source_remove(registrationCheck_);
    registrationCheck_ = g_timeout_add_seconds(
        kRegistrationGrace,
        [](gpointer self) -> gboolean {
          auto* b = static_cast<AppIndicatorBridge*>(self);
          b->registrationCheck_ = 0;
          b->CheckRegistration();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void CheckRegistration() {
    if (!indicator_) return;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected || remakes_ >= kMaxRemakes) return;
    remakes_++;
    Logf(
        "[unexpected] tray: the status item %q did not register with the tray host; "
        "making it again",
        opts_.id);
    // The old one goes first: it holds the item's object paths on the bus.
    // Its dispose gives them up; the library keeps a reference of its own to
    // an indicator in this state, so it is disposed explicitly.
    g_object_run_dispose(G_OBJECT(indicator_));
    g_object_unref(indicator_);
    indicator_ = nullptr;
    MakeIndicator();
    ScheduleRegistrationCheck();
  }

  std::string MakeIconDir() {
    std::string dir = base::Sprintf("%s/%s-%d", g_get_user_runtime_dir(), opts_.id, getpid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      Logf("[unexpected] tray: cannot create the icon directory %q: %v", dir,
           base::Error::FromErrno(errno));
      return "";
    }
    return dir;
  }

  void RemoveIconFiles() {
    for (const auto& [key, file] : iconFiles_) {
      (void)key;
      std::remove((iconDir_ + "/" + file).c_str());
    }
    iconFiles_.clear();
    if (!iconDir_.empty()) rmdir(iconDir_.c_str());
    iconDir_.clear();
  }

  // The colour of template images: the configured one, else light on a
  // desktop whose colour scheme is dark and dark otherwise.
  GdkRGBA TemplateColor() {
    GdkRGBA c;
    if (!opts_.template_color.empty() && gdk_rgba_parse(&c, opts_.template_color.c_str())) return c;
    bool dark = (schemeWatch_ ? schemeWatch_->current() : desktop::CurrentColorScheme()) ==
                desktop::ColorScheme::kDark;
    gdk_rgba_parse(&c, dark ? "#f2f2f2" : "#2e3436");
    return c;
  }

  // Shows the current status image. Hosts scale it to their own icon size.
  void ShowStatusIcon() {
    if (!indicator_) return;
    if (!statusSymbolic_.empty()) return ShowSymbolicIcon();
    if (statusPNG_.empty()) return;
    GdkRGBA color = TemplateColor();
    std::string key(statusPNG_.begin(), statusPNG_.end());
    if (statusTemplate_) {
      gchar* c = gdk_rgba_to_string(&color);
      key += base::Sprintf("\ntemplate %s", c);
      g_free(c);
    }
    auto it = iconFiles_.find(key);
    if (it == iconFiles_.end()) {
      std::string name = base::Sprintf("%s-%d", opts_.id, ++iconSeq_);
      if (!WriteIcon(name, color)) return;
      it = iconFiles_.emplace(key, name + ".png").first;
    }
    std::string name = it->second.substr(0, it->second.size() - 4);
    app_indicator_set_icon_full(indicator_, name.c_str(), "Larkmesh");
  }

  // Shows the symbolic status image by its name, with the colour for hosts
  // that do not recolour it in the name ("larkmesh-online-2e3436-symbolic"):
  // a host that has read one file under a name does not read it again.
  void ShowSymbolicIcon() {
    std::string color = HexColor(TemplateColor());
    std::string base = statusSymbolic_.substr(0, statusSymbolic_.size() - strlen("-symbolic"));
    std::string name = base + "-" + color.substr(1) + "-symbolic";
    std::string key = "symbolic " + name;
    if (!iconFiles_.contains(key)) {
      if (iconDir_.empty()) return;
      std::string file = name + ".svg";
      std::string path = iconDir_ + "/" + file;
      GError* gerr = nullptr;
      std::string svg = SymbolicIn(statusSVG_, color);
      if (!g_file_set_contents(path.c_str(), svg.data(), static_cast<gssize>(svg.size()), &gerr)) {
        Logf("[unexpected] tray: cannot write the status image %q: %s", path,
             gerr ? gerr->message : "");
        if (gerr) g_error_free(gerr);
        return;
      }
      iconFiles_.emplace(key, file);
    }
    app_indicator_set_icon_full(indicator_, name.c_str(), "Larkmesh");
  }

  // Writes the status image as <name>.png in the icon directory; bytes that
  // are no image give an empty (transparent) one.
  bool WriteIcon(const std::string& name, const GdkRGBA& color) {
    if (iconDir_.empty()) return false;
    GdkPixbuf* pix = Decode(statusPNG_);
    if (!pix) {
      pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kImageSize, kImageSize);
      gdk_pixbuf_fill(pix, 0);
    } else if (statusTemplate_) {
      GdkPixbuf* tinted = Tint(pix, color);
      g_object_unref(pix);
      pix = tinted;
    }
    std::string path = iconDir_ + "/" + name + ".png";
    GError* gerr = nullptr;
    bool ok = gdk_pixbuf_save(pix, path.c_str(), "png", &gerr, nullptr);
    g_object_unref(pix);
    if (!ok) {
      Logf("[unexpected] tray: cannot write the status image %q: %s", path,
           gerr ? gerr->message : "");
      if (gerr) g_error_free(gerr);
    }
    return ok;
  }

  // One change, on the user interface thread. `title` is the label to set
  // (escaped) and `tip` the tooltip, for kAddOrUpdate.
  void Change(const MenuChange& c, const std::string& title, const std::string& tip) {
    using Op = MenuChange::Op;
    switch (c.op) {
      case Op::kAddOrUpdate:
        return AddOrUpdate(c, title, tip);
      case Op::kSeparator: {
        GtkWidget* sep = gtk_separator_menu_item_new();
        gtk_widget_show(sep);
        pending_.push_back({menu_, sep});
        return;
      }
      case Op::kHide:
        if (GtkWidget* w = Lookup(c.id)) gtk_widget_hide(w);
        return;
      case Op::kShow:
        if (GtkWidget* w = Lookup(c.id)) gtk_widget_show(w);
        return;
      case Op::kIcon:
        if (GtkWidget* w = Lookup(c.id)) SetImage(w, c.icon ? *c.icon : std::vector<uint8_t>(),
                                                  c.iconTemplate);
        return;
      case Op::kRemove:
        AppendPending();
        if (GtkWidget* w = Lookup(c.id)) {
          Forget(w);
          gtk_widget_destroy(w);
        }
        return;
    }
  }

  // Puts the entries made since the last call into their menus, in the
  // order they were made. An entry joins its menu only once its label,
  // image and mark are set: the menu exporter then reads it once, where
  // each later change would be one more update of its exported copy.
  // A sub-menu made in this hand-over joins its parent empty, and its entries
  // join it last to first, each at the front: the exporter, which copies the
  // menu's list of entries and walks its own for each entry that joins,
  // then walks only the entries that have joined so far and finds the place
  // at the front, and the menu's own list is never walked to its end (as an
  // append does). A filled sub-menu would make it copy the whole list for
  // every entry.
  // Then gives the exporter the images set in this hand-over, now that it
  // has its copies of the entries.
  void AppendPending() {
    std::vector<GtkWidget*> fresh;
    for (auto& [parent, menu] : pendingSubmenus_) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(parent), menu);
      fresh.push_back(menu);
    }
    pendingSubmenus_.clear();
    auto isFresh = [&](GtkWidget* menu) {
      return std::find(fresh.begin(), fresh.end(), menu) != fresh.end();
    };
    for (auto& [menu, w] : pending_) {
      if (!isFresh(menu)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      if (isFresh(it->first)) gtk_menu_shell_prepend(GTK_MENU_SHELL(it->first), it->second);
    }
    for (auto& [menu, w] : pending_) {
      if (InShownMenu(w)) ShowImage(w);
    }
    pending_.clear();
    for (GtkWidget* w : pendingIcons_) ExportIcon(w);
    pendingIcons_.clear();
  }

  // Gives the exporter's copy of the entry the entry's image (PNG bytes), or
  // takes it away; nothing for an entry the exporter does not know.
  static void ExportIcon(GtkWidget* w) {
    DbusmenuMenuitem* mi = dbusmenu_gtk_parse_get_cached_item(w);
    if (!mi) return;
    auto* data = static_cast<GVariant*>(g_object_get_data(G_OBJECT(w), kIconDataKey));
    if (data) {
      dbusmenu_menuitem_property_set_variant(mi, kIconDataProperty, data);
    } else {
      dbusmenu_menuitem_property_remove(mi, kIconDataProperty);
    }
  }

  // The sub-menu made in this hand-over for parent, made now if needed.
  GtkWidget* PendingSubmenu(GtkWidget* parent) {
    for (auto& [p, menu] : pendingSubmenus_) {
      if (p == parent) return menu;
    }
    GtkWidget* menu = gtk_menu_new();
    WatchShown(menu);
    pendingSubmenus_.push_back({parent, menu});
    return menu;
  }

  // Gives the entries of a menu their image widgets when the menu is shown on
  // the screen. (The exporter emits "show" on a sub-menu that a host is about
  // to show from the exported copy; "map" comes only when the GTK menu itself
  // is shown.)
  void WatchShown(GtkWidget* menu) {
    auto shown = +[](GtkWidget* menu, gpointer) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      for (GList* c = children; c; c = c->next) ShowImage(GTK_WIDGET(c->data));
      g_list_free(children);
    };
    g_signal_connect(menu, "map", G_CALLBACK(shown), nullptr);
  }

  // Makes the entry's image widget draw the entry's image, if it does not
  // yet. The exporter takes a new image widget for a change of the entry's
  // image, so it is given the entry's PNG bytes again.
  static void ShowImage(GtkWidget* w) {
    if (!GTK_IS_IMAGE_MENU_ITEM(w)) return;
    auto* surface = static_cast<cairo_surface_t*>(g_object_get_data(G_OBJECT(w), kSurfaceKey));
    if (g_object_get_data(G_OBJECT(w), kShownSurfaceKey) == surface) return;
    g_object_set_data(G_OBJECT(w), kShownSurfaceKey, surface);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(w),
                                  surface ? gtk_image_new_from_surface(surface) : nullptr);
    ExportIcon(w);
  }

  // Whether the entry is in a menu that is on the screen now.
  static bool InShownMenu(GtkWidget* w) {
    GtkWidget* menu = gtk_widget_get_parent(w);
    return menu && gtk_widget_get_mapped(menu);
  }

  GtkWidget* Lookup(uint32_t id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }

  // Drops the entry and the entries of its sub-menu, at any depth, from the table.
  void Forget(GtkWidget* w) {
    items_.erase(IdOf(w));
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
    if (!sub) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(sub));
    for (GList* c = children; c; c = c->next) {
      if (IdOf(GTK_WIDGET(c->data)) != 0) Forget(GTK_WIDGET(c->data));
    }
    g_list_free(children);
  }

  void AddOrUpdate(const MenuChange& c, const std::string& title, const std::string& tip) {
    GtkWidget* item = Lookup(c.id);
    if (!item) {
      GtkWidget* target = menu_;
      if (c.parent > 0) {
        GtkWidget* parent = Lookup(c.parent);
        if (!parent) return;
        target = gtk_menu_item_get_submenu(GTK_MENU_ITEM(parent));
        if (!target) target = PendingSubmenu(parent);
      }
      item = NewEntry(c.id, c.kind);
      gtk_widget_show(item);
      pending_.push_back({target, item});
      items_[c.id] = item;
    }
    // Titles are plain text: an underscore is shown, never taken as a
    // mnemonic. The label is a mnemonic one with each underscore doubled,
    // which GTK and the menu exporter both show as one underscore (the
    // exporter escapes plain labels only when it first sees an item).
    if (!gtk_menu_item_get_use_underline(GTK_MENU_ITEM(item))) {
      gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (!label || title != label) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
    }
    gtk_widget_set_tooltip_text(item, tip.empty() ? nullptr : tip.c_str());
    gtk_widget_set_sensitive(item, !c.disabled);
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      g_object_set_data(G_OBJECT(item), kCheckedKey, GINT_TO_POINTER(c.checked));
      SetMark(item, c.checked);
    }
  }

  // Sets a check or radio item's mark without taking it for a click.
  void SetMark(GtkWidget* item, bool on) {
    auto* check = GTK_CHECK_MENU_ITEM(item);
    if (gtk_check_menu_item_get_active(check) == on) return;
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(OnActivate), this);
    gtk_check_menu_item_set_active(check, on);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(OnActivate), this);
  }

  GtkWidget* NewEntry(uint32_t id, ItemKind kind) {
    GtkWidget* w;
    if (kind == ItemKind::kPlain) {
      w = gtk_image_menu_item_new();
      gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(w), TRUE);
    } else {
      w = gtk_check_menu_item_new();
      if (kind == ItemKind::kRadio) {
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(w), TRUE);
      }
    }
    g_object_set_data(G_OBJECT(w), kIdKey, GUINT_TO_POINTER(id));
    g_signal_connect(w, "activate", G_CALLBACK(OnActivate), this);
    return w;
  }

  // Shows the image beside a plain item's title (check and radio items show
  // their mark there instead); bytes that are no image leave it without one.
  // Images are shared by the items that show them.
  void SetImage(GtkWidget* w, const std::vector<uint8_t>& png, bool isTemplate) {
    if (!GTK_IS_IMAGE_MENU_ITEM(w)) return;
    const EntryImage* shown = nullptr;
    if (!png.empty()) {
      std::string key(png.begin(), png.end());
      if (isTemplate) {
        GdkRGBA color = TemplateColor();
        gchar* c = gdk_rgba_to_string(&color);
        key += base::Sprintf("\ntemplate %s", c);
        g_free(c);
      }
      auto it = images_.find(key);
      if (it == images_.end()) {
        if (images_.size() >= kMaxCachedImages) ClearImages();
        it = images_.emplace(std::move(key), MakeEntryImage(png, isTemplate)).first;
      }
      if (it->second.surface) shown = &it->second;
    }
    // The entry keeps its surface (the cache may drop it). The one its image
    // widget draws is named by address only, and that widget keeps it.
    g_object_set_data_full(G_OBJECT(w), kSurfaceKey,
                           shown ? cairo_surface_reference(shown->surface) : nullptr,
                           reinterpret_cast<GDestroyNotify>(cairo_surface_destroy));
    g_object_set_data_full(G_OBJECT(w), kIconDataKey, shown ? g_variant_ref(shown->data) : nullptr,
                           reinterpret_cast<GDestroyNotify>(g_variant_unref));
    pendingIcons_.push_back(w);
    if (InShownMenu(w)) ShowImage(w);
  }

  // An image as entries show it: decoded, scaled to the menu's image size,
  // drawn in the template colour if it is a template image.
  struct EntryImage {
    cairo_surface_t* surface = nullptr;  // for the GTK menu; null: no image
    GVariant* data = nullptr;            // PNG bytes ("ay") for the exporter
  };

  EntryImage MakeEntryImage(std::span<const uint8_t> png, bool isTemplate) {
    EntryImage img;
    GdkPixbuf* pix = Decode(png);
    if (!pix) return img;
    GdkPixbuf* shown = ScaleTo(pix, kImageSize);
    g_object_unref(pix);
    if (isTemplate) {
      GdkPixbuf* tinted = Tint(shown, TemplateColor());
      g_object_unref(shown);
      shown = tinted;
    }
    gchar* bytes = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(shown, &bytes, &size, "png", nullptr, nullptr)) {
      img.surface = gdk_cairo_surface_create_from_pixbuf(shown, 1, nullptr);
      img.data = g_variant_ref_sink(
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, size, sizeof(guchar)));
      g_free(bytes);
    }
    g_object_unref(shown);
    return img;
  }

  // Entries keep what they show (the GTK image holds the surface, the
  // exporter and the entry the PNG bytes).
  void ClearImages() {
    for (auto& [key, img] : images_) {
      (void)key;
      if (img.surface) cairo_surface_destroy(img.surface);
      if (img.data) g_variant_unref(img.data);
    }
    images_.clear();
  }

  static void OnActivate(GtkMenuItem* item, gpointer self) {
    auto* bridge = static_cast<AppIndicatorBridge*>(self);
    // A host asks for a sub-menu before it shows it, and the menu exporter
    // passes that on as an activation of the parent: an item with a sub-menu
    // only opens it and is never clicked.
    if (gtk_menu_item_get_submenu(item)) return;
    if (GTK_IS_CHECK_MENU_ITEM(item)) {
      // A check item flips its own mark when activated; the mark is the
      // program's to change.
      bool checked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCheckedKey));
      bridge->SetMark(GTK_WIDGET(item), checked);
    }
    bridge->host_->systray_menu_item_selected(IdOf(GTK_WIDGET(item)));
  }

  AppIndicatorOptions opts_;
  BridgeHost* host_ = nullptr;
  std::atomic<bool> failed_{false};

  // User interface thread only.
  guint readyIdle_ = 0;
  std::unique_ptr<desktop::ColorSchemeWatch> schemeWatch_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* sessionBus_ = nullptr;  // the shared session bus connection
  guint hostWatch_ = 0;                    // the tray host's watcher name
  guint registrationCheck_ = 0;
  int remakes_ = 0;  // since the host last appeared
  std::string title_, label_;
  GtkWidget* menu_ = nullptr;
  std::unordered_map<uint32_t, GtkWidget*> items_;    // the menu's entries by id
  // Entries (and separators) made in this hand-over, not yet in their menu.
  std::vector<std::pair<GtkWidget*, GtkWidget*>> pending_;  // menu, entry
  std::vector<std::pair<GtkWidget*, GtkWidget*>> pendingSubmenus_;  // parent, sub-menu
  std::unordered_map<std::string, EntryImage> images_;  // item image (and colour) -> shown image
  // Entries whose image changed in this hand-over, for the exporter.
  std::vector<GtkWidget*> pendingIcons_;
  std::string iconDir_;
  std::map<std::string, std::string> iconFiles_;  // image (and colour) -> file in iconDir_
  int iconSeq_ = 0;
  std::vector<uint8_t> statusPNG_;
  bool statusTemplate_ = false;
  std::string statusSymbolic_;      // the symbolic icon's name; empty: the PNG is shown
  std::vector<uint8_t> statusSVG_;  // the symbolic icon
};

}  // namespace

std::shared_ptr<Bridge> NewAppIndicatorBridge(AppIndicatorOptions options) {
  return std::make_shared<AppIndicatorBridge>(std::move(options));
}

}  // namespace lm::tray

G_GNUC_END_IGNORE_DEPRECATIONS
