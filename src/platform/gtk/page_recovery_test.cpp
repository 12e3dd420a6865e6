/*
 * Runs the reload rule, the address rewriting and the stopped page without a window or a web
 * engine. The first two are tables: event strings are replayed with invented times, and addresses
 * are compared whole. The HTML test looks only for the escaped sentence and the two links, so the
 * styling can change freely.
 */
#include "platform/gtk/page_recovery.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace pelm::platform::gtk {
namespace {

using namespace std::chrono_literals;

// Each case: a window's events in order, "e<ms>" its web process ending and "t<ms>" a person's
// Try again at that many milliseconds, and what the window shows after each end: P its page
// loaded again, S the host's stopped page, H the host's words without the web engine.
TEST(PageRecovery, EndsAndTriesDecideWhatTheWindowShows) {
  // For example "e0 e1000 t5000 e60000": reloaded at 0 s, stopped at 1 s, loaded by the try at 5
  // s, and the end at 60 s comes 55 s after that load, so the page returns. The try adds no
  // letter, hence PSP.
  const struct {
    const char* what;
    const char* events;
    const char* shown;
  } cases[] = {
      {"a first end, however early", "e0", "P"},
      {"ends far apart", "e0 e40000 e80000", "PPP"},
      {"a second end a quiet time after the reload", "e0 e30000", "PP"},
      {"a second end just within it", "e0 e29999", "PS"},
      {"the stopped page's own end leaves the engine off", "e0 e1000 e2000", "PSH"},
      {"so does one long after", "e0 e10000 e600000", "PSH"},
      {"a try from the stopped page, ended a quiet time later", "e0 e1000 t5000 e60000", "PSP"},
      {"a try from the host's words, ended soon after", "e0 e1000 e2000 t9000 e10000 e11000",
       "PSHSH"},
      {"a try from the host's words, ended a quiet time later", "e0 e1000 e2000 t9000 e50000",
       "PSHP"},
  };
  for (const auto& item : cases) {
    // Made anew for each case, because the rule remembers the last load and the view shown.
    PageRecovery recovery;
    std::string shown;
    std::istringstream events(item.events);
    for (std::string event; events >> event;) {
      // The rule uses only differences between times, so the added hour changes no result.
      const auto at = std::chrono::steady_clock::time_point() + 1h +
                      std::chrono::milliseconds(std::stoll(event.substr(1)));
      if (event[0] == 't') {
        recovery.tried_again(at);
        EXPECT_EQ(recovery.shown(), PageView::Page) << item.what;
        continue;
      }
      const PageView view = recovery.ended(at);
      EXPECT_EQ(view, recovery.shown()) << item.what;
      shown += view == PageView::Page ? 'P' : view == PageView::StoppedPage ? 'S' : 'H';
    }
    EXPECT_EQ(shown, item.shown) << item.what;
  }
}

TEST(PageRecovery, TheReloadedAddressCarriesTheMarkOnceBeforeItsFragment) {
  // In the third case the mark is already there: it goes from the front and comes back once at the
  // end, before #top. The last case shows that a longer name with the same beginning is another
  // parameter.
  const struct {
    const char* uri;
    const char* reloaded;
  } cases[] = {
      {"pelm-app://localhost/index.html", "pelm-app://localhost/index.html?pelmRecovered=1"},
      {"pelm-app://localhost/index.html?pelmWindow=project-canvas&projectId=a%20b",
       "pelm-app://localhost/index.html?pelmWindow=project-canvas&projectId=a%20b&pelmRecovered=1"},
      {"pelm-app://localhost/index.html?pelmRecovered=1&pelmWindow=prompt-follower#top",
       "pelm-app://localhost/index.html?pelmWindow=prompt-follower&pelmRecovered=1#top"},
      {"pelm-app://localhost/?#x", "pelm-app://localhost/?pelmRecovered=1#x"},
      {"pelm-app://localhost/?pelmRecoveredX=2",
       "pelm-app://localhost/?pelmRecoveredX=2&pelmRecovered=1"},
  };
  for (const auto& item : cases)
    EXPECT_EQ(recovered_uri(item.uri), item.reloaded) << item.uri;
}

TEST(PageRecovery, TheStoppedPageEscapesItsWordsAndOffersBothWaysOut) {
  StoppedPageWords words;
  // Holds all four characters that get escaped. The other words keep their defaults, which the
  // link checks below rely on.
  words.sentence = "a <b> & \"c\"";
  const auto html = stopped_page_html(words);
  EXPECT_NE(html.find("a &lt;b&gt; &amp; &quot;c&quot;"), std::string::npos);
  EXPECT_NE(html.find(std::string("href=\"") + std::string(kRetryUri) + "\">Try again</a>"),
            std::string::npos);
  EXPECT_NE(html.find(std::string("href=\"") + std::string(kCloseUri) + "\">Close window</a>"),
            std::string::npos);
}

}  // namespace
}  // namespace pelm::platform::gtk
