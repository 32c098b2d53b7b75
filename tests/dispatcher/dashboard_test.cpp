/*
 * Checks that dashboardPage puts the Forgejo address and the repository into the page's meta tags,
 * escaped as attribute text.
 */
#include "dispatcher/dashboard.h"

#include <gtest/gtest.h>

namespace korva::dispatcher {
namespace {

TEST(DashboardPage, FillsInTheForgejoAddressAndRepositoryAsAttributeText) {
  struct Case {
    std::string forgejoURL, repo;
    std::string forgejoMeta, repoMeta;
  };
  // The second case holds all five characters that need escaping. A bare double quote would end
  // the content attribute and let the rest be read as markup.
  const Case cases[] = {
      {"https://forgejo.korva.internal", "opsowner/korva",
       R"(<meta name="korva-forgejo-url" content="https://forgejo.korva.internal">)",
       R"(<meta name="korva-repo" content="opsowner/korva">)"},
      {R"(http://x/"><script>alert('1')</script>&)", "o/<b>",
       R"(<meta name="korva-forgejo-url" content="http://x/&quot;&gt;&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;&amp;">)",
       R"(<meta name="korva-repo" content="o/&lt;b&gt;">)"},
  };
  for (const Case& c : cases) {
    std::string page = dashboardPage(c.forgejoURL, c.repo);
    EXPECT_NE(page.find(c.forgejoMeta), std::string::npos) << c.forgejoURL;
    EXPECT_NE(page.find(c.repoMeta), std::string::npos) << c.repo;
    // No placeholder with this prefix may be left once the page is filled in.
    EXPECT_EQ(page.find("__KORVA_"), std::string::npos);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  }
}

}  // namespace
}  // namespace korva::dispatcher
