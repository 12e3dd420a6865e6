/*
 * Decides what a window shows after its web process ends, and builds the address and the HTML that
 * go with it. PageRecovery moves from the page to the stopped page to the host's view as ends
 * arrive, and only tried_again() leads back. Times come from the caller, so nothing here reads a
 * clock.
 */
#include "platform/gtk/page_recovery.hpp"

namespace pelm::platform::gtk {
namespace {

// Works in one pass, so the & of an entity just written is not escaped again.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

PageView PageRecovery::ended(Clock::time_point now) {
  switch (shown_) {
    case PageView::Page:
      // The window's first load is not recorded, so its first end reloads however early it comes.
      // After a reload at 0 s, an end at 29.999 s stops the page, while one at 30 s reloads it and
      // restarts the interval.
      if (last_load_ && now - *last_load_ < kReloadQuiet) {
        shown_ = PageView::StoppedPage;
      } else {
        last_load_ = now;
      }
      break;
    case PageView::StoppedPage:
    case PageView::HostView: shown_ = PageView::HostView; break;
  }
  return shown_;
}

void PageRecovery::tried_again(Clock::time_point now) {
  shown_ = PageView::Page;
  // The try counts as a load, so an end within the quiet time goes straight back to the stopped
  // page.
  last_load_ = now;
}

std::string recovered_uri(std::string_view uri) {
  // The fragment is cut off first, since a '?' after the '#' belongs to it and starts no query.
  const auto hash = uri.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : uri.substr(hash);
  std::string_view rest = uri.substr(0, hash);
  const auto question = rest.find('?');
  std::string out(rest.substr(0, question));
  // The query without an earlier mark, so that a page ended twice says it once.
  std::string query;
  if (question != std::string_view::npos) {
    std::string_view params = rest.substr(question + 1);
    while (!params.empty()) {
      const auto amp = params.find('&');
      const auto param = params.substr(0, amp);
      const auto name = param.substr(0, param.find('='));
      // Compares the whole name, so pelmRecoveredX is kept. Empty parts vanish:
      // a=1&&pelmRecovered=1&b=2 leaves a=1&b=2, and the mark is then added last.
      if (!param.empty() && name != kRecoveredParameter) {
        if (!query.empty()) query += '&';
        query += param;
      }
      // After the last parameter amp is npos; npos + 1 would wrap to 0, remove nothing and loop
      // forever.
      if (amp == std::string_view::npos) break;
      params.remove_prefix(amp + 1);
    }
  }
  if (!query.empty()) query += '&';
  query += kRecoveredParameter;
  query += "=1";
  out += '?';
  out += query;
  out += fragment;
  return out;
}

std::string stopped_page_html(const StoppedPageWords& words) {
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  append_escaped(out, words.title);
  out +=
      "</title><style>"
      "body{font:15px system-ui,sans-serif;background:#1d2026;color:#e8eaee;margin:0;"
      "display:flex;align-items:center;justify-content:center;height:100vh}"
      "main{max-width:34em;padding:2em;text-align:center}"
      "a{display:inline-block;margin:1em .4em 0;padding:.5em 1.2em;border-radius:6px;"
      "background:#343a46;color:#e8eaee;text-decoration:none}"
      "a.primary{background:#3d6ee0}"
      "</style></head><body><main role=\"alert\"><p id=\"pelm-page-stopped\">";
  append_escaped(out, words.sentence);
  out += "</p><a class=\"primary\" id=\"pelm-page-retry\" href=\"";
  out += kRetryUri;
  out += "\">";
  append_escaped(out, words.retry);
  out += "</a><a id=\"pelm-page-close\" href=\"";
  out += kCloseUri;
  out += "\">";
  append_escaped(out, words.close);
  out += "</a></main></body></html>";
  return out;
}

}  // namespace pelm::platform::gtk
