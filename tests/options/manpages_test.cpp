// Each command's manual page lists its options as its table declares them.
#include "tests/options/manpages.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/testkit.h"

namespace {

TEST(ManualPages, OptionSectionsAreTheTablesRendering) {
  int found = 0;
  for (const char* name : {"slicegraft", "dcm2vol", "gfc"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(SOURCE_DIR) + "/docs/" + name + ".md";
    // A missing page is passed over; the test is skipped when none of the three exists.
    if (!testkit::fs::exists(path)) continue;
    ++found;
    const std::string page = testkit::ReadFile(path);
    // Rendering a page that is up to date changes nothing, so the copy must equal the original.
    std::string rendered = page;
    // A page without markers ends the test here, leaving later pages unchecked.
    ASSERT_TRUE(manpages::WithOptions(*manpages::CommandNamed(name), rendered))
        << path << " has no " << manpages::kBegin << " ... " << manpages::kEnd
        << " section";
    EXPECT_EQ(page, rendered)
        << path << ": run scripts/render-options to bring the options up "
        << "to date";
  }
  if (found == 0) GTEST_SKIP() << "no manual page in docs/";
}

}  // namespace
