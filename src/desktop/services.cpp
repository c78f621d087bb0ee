// The dialog helpers, the texts of the records and the recording test double.
#include "desktop/desktop.h"

namespace lm::desktop {

std::string ToString(DialogIcon icon) {
  switch (icon) {
    case DialogIcon::kNone:
      return "none";
    case DialogIcon::kNote:
      return "note";
    case DialogIcon::kCaution:
      return "caution";
    case DialogIcon::kStop:
      return "stop";
    case DialogIcon::kQuestion:
      return "question";
  }
  // Values outside the enumerators print as their number, e.g. DialogIcon(7).
  return base::Sprintf("DialogIcon(%d)", static_cast<int>(icon));
}

std::string Dialog::String() const {
  return base::Sprintf("Dialog{title %q, text %q, buttons %q, default %q, icon %v}", title, text,
                       buttons, default_button, icon);
}

void ErrorDialog(Services& services, std::string_view title, std::string_view text) {
  // "OK" matches its button text exactly, so it becomes the default. Both the answer and any error
  // are discarded.
  Dialog d{std::string(title), std::string(text), {"OK"}, "OK", DialogIcon::kStop};
  (void)services.ShowDialog(d);
}

base::Result<bool> QuestionDialog(Services& services, std::string_view title,
                                  std::string_view text) {
  // "No" as default means Enter, or a Recorder with no queued answer, gives false.
  Dialog d{std::string(title), std::string(text), {"No", "Yes"}, "No", DialogIcon::kQuestion};
  base::Result<std::string> answer = services.ShowDialog(d);
  if (!answer.ok()) return answer.error();
  // An empty answer (closed without a button) or any text other than "Yes" gives false.
  return *answer == "Yes";
}

base::Result<std::string> Recorder::ShowDialog(const Dialog& dialog) {
  std::lock_guard lock(mu_);
  // Recorded before the failure check, so failed calls are listed too.
  dialogs_.push_back(dialog);
  if (dialog_err_) return dialog_err_;
  if (answers_.empty()) return dialog.default_button;
  // Queued answers are used in order, one per dialog, even when the text is not one of that
  // dialog's buttons.
  std::string answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

base::Error Recorder::Notify(std::string_view title, std::string_view text) {
  std::lock_guard lock(mu_);
  notifications_.push_back({std::string(title), std::string(text)});
  return notify_err_;
}

base::Error Recorder::SetClipboard(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_writes_.emplace_back(text);
  // A failed write is still listed in clipboard_writes_ but leaves clipboard_ as it was.
  if (clipboard_err_) return clipboard_err_;
  clipboard_ = std::string(text);
  return base::Error();
}

void Recorder::OpenURL(std::string_view url) {
  std::lock_guard lock(mu_);
  urls_.emplace_back(url);
}

void Recorder::QueueDialogAnswer(std::string answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}
void Recorder::FailDialogs(base::Error err) {
  std::lock_guard lock(mu_);
  // The error stays for every later dialog until replaced; a default base::Error makes dialogs
  // succeed again.
  dialog_err_ = std::move(err);
}
void Recorder::FailNotify(base::Error err) {
  std::lock_guard lock(mu_);
  notify_err_ = std::move(err);
}
void Recorder::FailClipboard(base::Error err) {
  std::lock_guard lock(mu_);
  clipboard_err_ = std::move(err);
}

std::vector<Dialog> Recorder::Dialogs() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so tests can read while other threads keep recording.
  return dialogs_;
}
std::vector<Recorder::Notification> Recorder::Notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}
std::vector<std::string> Recorder::ClipboardWrites() const {
  std::lock_guard lock(mu_);
  return clipboard_writes_;
}
std::string Recorder::Clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<std::string> Recorder::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

}  // namespace lm::desktop
