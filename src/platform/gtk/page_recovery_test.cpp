#include "platform/gtk/page_recovery.hpp"

#include <gtest/gtest.h>

namespace pelm::platform::gtk {
namespace {

using namespace std::chrono_literals;

TEST(PageRecovery, AnEndReloadsUnlessThePageWasLoadedAgainAShortTimeBefore) {
  const auto now = std::chrono::steady_clock::time_point() + 1h;
  EXPECT_TRUE(reload_after_end(std::nullopt, now));
  EXPECT_TRUE(reload_after_end(now - kReloadQuiet, now));
  EXPECT_TRUE(reload_after_end(now - 10min, now));
  EXPECT_FALSE(reload_after_end(now - kReloadQuiet + 1ms, now));
  EXPECT_FALSE(reload_after_end(now - 1s, now));
}

TEST(PageRecovery, TheReloadedAddressCarriesTheMarkOnceBeforeItsFragment) {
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
