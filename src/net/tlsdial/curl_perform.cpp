// One libcurl transfer on the calling thread, ended early by its context, and
// the response status it reports.
#include "net/tlsdial/tlsdial.h"

namespace lm::net::tlsdial {

// Header callback: for a status line such as "HTTP/1.1 200 OK\r\n" it stores "200 OK". A later
// status line overwrites an earlier one. Returning the full size lets curl go on.
size_t CurlStatusHeader(char* p, size_t size, size_t n, void* status) {
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    *static_cast<std::string*>(status) = std::string(rest);
  }
  return size * n;
}

// Adds e to multi and drives it until nothing runs. When the context ends, curl_multi_wakeup
// breaks the poll, and the loop returns the context's error. The handle is always removed from
// multi again before the function returns.
base::Result<CurlOutcome> CurlPerform(const base::Context& ctx, CURLM* multi, CURL* e) {
  curl_multi_add_handle(multi, e);
  base::StopFunc stop = base::AfterFunc(ctx, [multi] { curl_multi_wakeup(multi); });
  bool canceled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (ctx.Err()) {
      canceled = true;
      break;
    }
    // curl wakes it for its own timers; the minute is only an upper bound.
    mc = curl_multi_poll(multi, nullptr, 0, 60'000, nullptr);
    if (mc != CURLM_OK) break;
    if (ctx.Err()) {
      canceled = true;
      break;
    }
  }
  stop();
  CurlOutcome out;
  bool finished = false;
  int queued = 0;
  // Drains every queued message, keeping only the completion of e.
  while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
      out.Result = m->data.result;
      finished = true;
    }
  }
  // The status code is read even for a failed or canceled transfer.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.StatusCode);
  curl_multi_remove_handle(multi, e);

  if (canceled) return ctx.Err();
  if (mc != CURLM_OK) return base::Error(curl_multi_strerror(mc));
  if (!finished) return base::Error("transfer did not finish");
  return out;
}

}  // namespace lm::net::tlsdial
