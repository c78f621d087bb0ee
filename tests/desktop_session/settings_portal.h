// A stand-in for the desktop's settings portal (org.freedesktop.portal.Settings
// on the session bus, as org.freedesktop.portal.Desktop) with one setting of
// its own, org.freedesktop.appearance color-scheme; other keys are "not
// found". It has its own bus connection, thread and main context, as a real
// portal is another process. Start the desktop session first.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lm::desktop_session {

class SettingsPortal {
 public:
  // `older` answers only Read, with the value wrapped twice, as portals
  // before ReadOne did.
  SettingsPortal(guint32 colorScheme, bool older = false);
  ~SettingsPortal();
  SettingsPortal(const SettingsPortal&) = delete;
  SettingsPortal& operator=(const SettingsPortal&) = delete;

  // Changes a setting and announces it (SettingChanged), as the portal does.
  void Set(const char* ns, const char* key, guint32 value);

 private:
  void Run();

  std::atomic<guint32> value_;
  const bool older_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

}  // namespace lm::desktop_session
