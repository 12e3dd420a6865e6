#pragma once
// What a window does when its web content process ends (a crash, an out-of-memory kill): it
// loads its page again, with kRecoveredParameter in the address so that the page says so and
// offers back what it kept; a second end within kReloadQuiet of the last load stops the
// reloading, and the window shows the host's own page that says so, with a way to try again
// and to close the window (kRetryUri, kCloseUri, caught before they navigate). Once that page's
// own process ends too, the window shows the same words without the web engine (no web process
// runs for it until a person tries again): an engine that keeps dying is not started again and
// again.
//
// Plain C++; no GTK or WebKit header. Thread safety: pure functions and constants; a
// PageRecovery belongs to its window's thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::platform::gtk {

inline constexpr std::string_view kRecoveredParameter = "pelmRecovered";
inline constexpr std::chrono::seconds kReloadQuiet{30};
inline constexpr std::string_view kRetryUri = "about:pelm-page-retry";
inline constexpr std::string_view kCloseUri = "about:pelm-page-close";

// What a window shows in place of its page's own document.
enum class PageView {
  Page,         // its page, loaded (again) in the web engine
  StoppedPage,  // the host's stopped page, in the web engine
  HostView,     // the host's words drawn by the window itself, no web process
};

// The reload rule of one window, told its web process's ends and a person's tries.
class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;

  // The window's web process ended at `now`: what the window shows from now on. Its page comes
  // back unless it was loaded again (after an end, or by a person's try) less than kReloadQuiet
  // before; the stopped page's own end, or any end after it, leaves the engine off.
  PageView ended(Clock::time_point now);
  // A person asked to try again at `now`: the page is loaded again.
  void tried_again(Clock::time_point now);
  PageView shown() const { return shown_; }

 private:
  PageView shown_ = PageView::Page;
  std::optional<Clock::time_point> last_load_;
};

// `uri` with kRecoveredParameter=1 among its query parameters (once), before its fragment.
std::string recovered_uri(std::string_view uri);

// The words of the page shown once the reloading stopped (the program gives them in the
// person's language; these are its English ones).
struct StoppedPageWords {
  std::string_view title = "The page stopped";
  std::string_view sentence =
      "This window's page stopped twice in a short time and is not loaded again by itself.";
  std::string_view retry = "Try again";
  std::string_view close = "Close window";
};
// The page itself: the sentence and two links, kRetryUri and kCloseUri.
std::string stopped_page_html(const StoppedPageWords& words);

}  // namespace pelm::platform::gtk
