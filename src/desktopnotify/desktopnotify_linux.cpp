// Notifications through libnotify (the freedesktop notification service on the
// session bus).
#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "base/fmt.h"
#include "desktopnotify/desktopnotify.h"

namespace lm::desktopnotify {
namespace {

// Held for the whole of Notify, so one call's initialisation, capability query and show never
// overlap another call's.
std::mutex mu;  // libnotify keeps process-wide state

// g_utf8_make_valid returns a newly allocated, zero-terminated copy with invalid sequences
// replaced. That copy is freed once it has been copied. A zero byte inside s ends the copied text.
std::string ValidUTF8(std::string_view s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// Whether the service reads markup in notification texts.
bool ServerReadsMarkup() {
  // The caller owns the returned list and its strings, so both are freed together with
  // g_list_free_full.
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

base::Error Notify(std::string_view title, std::string_view text) {
  std::lock_guard lock(mu);
  if (!notify_is_initted() && !notify_init("Larkmesh")) {
    return base::Error("notify: cannot reach the notification service");
  }
  std::string body = ValidUTF8(text);
  // Escaping only when the service reads markup keeps the text shown as given; for example "a<b"
  // becomes "a&lt;b".
  if (ServerReadsMarkup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    body = escaped;
    g_free(escaped);
  }
  // The temporary from ValidUTF8(title) lives until the end of this statement, so its c_str()
  // stays valid for the call.
  NotifyNotification* n = notify_notification_new(ValidUTF8(title).c_str(), body.c_str(), nullptr);
  GError* gerr = nullptr;
  bool shown = notify_notification_show(n, &gerr);
  g_object_unref(n);
  if (!shown) {
    // gerr can still be null on failure; its message is formatted before the error is freed.
    base::Error err = base::Errorf("notify: %s", gerr ? gerr->message : "not shown");
    if (gerr) g_error_free(gerr);
    return err;
  }
  return base::Error();
}

}  // namespace lm::desktopnotify
