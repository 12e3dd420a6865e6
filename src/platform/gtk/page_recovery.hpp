#pragma once
// What a window does when its web content process ends (a crash, an out-of-memory kill): it
// loads its page again, with kRecoveredParameter in the address so that the page says so and
// offers back what it kept; a second end within kReloadQuiet of the last load stops the
// reloading, and the window shows the host's own page that says so, with a way to try again
// and to close the window (kRetryUri, kCloseUri, caught before they navigate).
//
// Plain C++; no GTK or WebKit header. Thread safety: pure functions and constants.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::platform::gtk {

inline constexpr std::string_view kRecoveredParameter = "pelmRecovered";
inline constexpr std::chrono::seconds kReloadQuiet{30};
inline constexpr std::string_view kRetryUri = "about:pelm-page-retry";
inline constexpr std::string_view kCloseUri = "about:pelm-page-close";

// Whether the window loads its page again after its process ended at `now`, its page last
// loaded (by a reload after an end, or a person's try again) at `last_load`.
bool reload_after_end(std::optional<std::chrono::steady_clock::time_point> last_load,
                      std::chrono::steady_clock::time_point now);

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
