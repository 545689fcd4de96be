// Flame graphs: how folded stacks become boxes, and the SVG they render to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/xml_check.h"
#include "yorvnativeclient_core/profile/flame_graph.h"

namespace yorvnativeclient_core::common {
namespace {

using testing::element_texts;
using testing::xml_problem;

TEST(FlameGraphLayout, MergesSharedPrefixesAndOrdersSiblingsByName) {
  // The expected boxes read as name, depth, first sample and number of samples. They come parent
  // first, each followed by its whole subtree before the next sibling.
  struct Case {
    const char* label;
    std::vector<FoldedStack> stacks;
    std::vector<FlameBox> expected;
  };
  // In the first case 4 + 1 + 3 = 8 samples pass through main. Below it, a covers 1 + 3 = 4, with
  // b at 0 to 3 and c at 3 to 4, and d follows at 4. The "all" box is added by the layout and is
  // not a frame of the input.
  const Case cases[] = {
      {"shared prefixes, siblings by name whatever the input order",
       {{"main;d", 4}, {"main;a;c", 1}, {"main;a;b", 3}},
       {{"all", 0, 0, 8},
        {"main", 1, 0, 8},
        {"a", 2, 0, 4},
        {"b", 3, 0, 3},
        {"c", 3, 3, 1},
        {"d", 2, 4, 4}}},
      {"repeated stacks add up",
       {{"run;work", 1}, {"run;work", 2}},
       {{"all", 0, 0, 3}, {"run", 1, 0, 3}, {"work", 2, 0, 3}}},
      {"self samples leave the parent wider than its children",
       {{"main", 2}, {"main;f", 1}},
       {{"all", 0, 0, 3}, {"main", 1, 0, 3}, {"f", 2, 0, 1}}},
      {"separate roots side by side",
       {{"worker", 1}, {"main;f", 2}},
       {{"all", 0, 0, 3}, {"main", 1, 0, 2}, {"f", 2, 0, 2}, {"worker", 1, 2, 1}}},
      {"stacks without samples leave no box",
       {{"main;f", 0}, {"main;g", 2}},
       {{"all", 0, 0, 2}, {"main", 1, 0, 2}, {"g", 2, 0, 2}}},
      {"an empty frame keeps the depth of what follows",
       {{"main;;leaf", 1}},
       {{"all", 0, 0, 1}, {"main", 1, 0, 1}, {"", 2, 0, 1}, {"leaf", 3, 0, 1}}},
      {"no samples, no boxes", {{"main", 0}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_flame_graph(c.stacks), c.expected) << c.label;
  }
}

TEST(FlameGraphSvg, IsAWellFormedDocumentOfTheRequestedWidth) {
  // The counts add up to 100, so each percentage in the titles equals its number of samples. Both
  // stacks share main and run, which must therefore show up merged, with 100 samples each.
  const std::vector<FoldedStack> stacks = {{"main;run;spin", 90}, {"main;run;wait", 10}};
  for (const std::uint32_t width : {1200u, 640u}) {
    FlameGraphOptions options;
    options.image_width = width;
    const std::string svg = render_flame_graph(stacks, options);
    EXPECT_EQ(xml_problem(svg), "") << svg;
    EXPECT_NE(svg.find("<svg version=\"1.1\" width=\"" + std::to_string(width) + "\""),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    const std::vector<std::string> titles = element_texts(svg, "title");
    for (const char* expected :
         {"all (100 samples, 100.00%)", "main (100 samples, 100.00%)", "run (100 samples, 100.00%)",
          "spin (90 samples, 90.00%)", "wait (10 samples, 10.00%)"}) {
      EXPECT_NE(std::find(titles.begin(), titles.end(), expected), titles.end()) << expected;
    }
  }
}

TEST(FlameGraphSvg, WidthZeroMeansTheDefaultWidth) {
  FlameGraphOptions options;
  // Zero is a request for the default of 1200 pixels, not for an empty image.
  options.image_width = 0;
  const std::string svg = render_flame_graph(std::vector<FoldedStack>{{"main", 1}}, options);
  EXPECT_NE(svg.find("width=\"1200\""), std::string::npos) << svg;
}

TEST(FlameGraphSvg, EscapesWhatSymbolTablesHold) {
  // C++ names carry markup characters; a corrupt table can carry anything.
  const std::string templated = "std::vector<int, std::allocator<int> >::push_back(int&&)";
  // Holds a control character, two bytes that are not valid UTF-8, and both kinds of quotes. None
  // of the first three may appear in an XML document as they are.
  const std::string hostile = "bad\x01name\xff\xfe\"'";
  // The ';' is the frame separator, so this is one stack of two frames: the template name and,
  // above it, the broken one.
  const std::vector<FoldedStack> stacks = {{templated + ";" + hostile, 1}};
  const std::string svg = render_flame_graph(stacks);
  EXPECT_EQ(xml_problem(svg), "") << svg;
  EXPECT_NE(
      svg.find("std::vector&lt;int, std::allocator&lt;int&gt; &gt;::push_back(int&amp;&amp;)"),
      std::string::npos)
      << svg;
  // Each unusable byte becomes one '?', which keeps the length of the name, while the quotes
  // become entities.
  EXPECT_NE(svg.find("bad?name??&quot;&apos;"), std::string::npos) << svg;
}

TEST(FlameGraphSvg, ShortensLabelsThatDoNotFitButKeepsFullTitles) {
  const std::string long_name(400, 'x');
  // The long frame gets a tenth of a 300 pixel wide graph.
  FlameGraphOptions options;
  // One sample of ten gives the long frame at most 300 / 10 = 30 pixels, far too little for 400
  // letters.
  options.image_width = 300;
  const std::vector<FoldedStack> stacks = {{"main;" + long_name, 1}, {"main;other", 9}};
  const std::string svg = render_flame_graph(stacks, options);
  EXPECT_EQ(xml_problem(svg), "") << svg;
  const std::vector<std::string> titles = element_texts(svg, "title");
  EXPECT_NE(std::find(titles.begin(), titles.end(), long_name + " (1 samples, 10.00%)"),
            titles.end());
  // The title keeps the full name, so only the drawn labels are looked at here. No other label
  // starts with 'x', and exactly one must be found, or the checks in the loop would prove nothing.
  int shortened = 0;
  for (const std::string& text : element_texts(svg, "text")) {
    if (text.empty() || text[0] != 'x') continue;
    ++shortened;
    // The limit includes the two dots that mark a cut label.
    EXPECT_LT(text.size(), 10u) << text;
    EXPECT_TRUE(text.ends_with("..")) << text;
  }
  EXPECT_EQ(shortened, 1) << svg;
}

TEST(FlameGraphSvg, LeavesOutBoxesTooNarrowToSee) {
  // At the default 1200 pixels one sample in 10000001 is about 0.00012 pixels wide. Neither a
  // label nor a title may be written for it.
  const std::vector<FoldedStack> stacks = {{"main;hot", 10000000}, {"main;rare_function", 1}};
  const std::string svg = render_flame_graph(stacks);
  EXPECT_EQ(xml_problem(svg), "") << svg;
  EXPECT_NE(svg.find(">hot"), std::string::npos);
  EXPECT_EQ(svg.find("rare_function"), std::string::npos);
}

TEST(FlameGraphSvg, AnEmptyProfileIsStillADocument) {
  // An empty list has no total to divide by, so this also covers the case in which no box exists
  // at all.
  const std::string svg = render_flame_graph(std::vector<FoldedStack>{});
  EXPECT_EQ(xml_problem(svg), "") << svg;
  EXPECT_NE(svg.find("no samples"), std::string::npos);
}

TEST(FoldedText, OneLinePerStack) {
  const std::vector<FoldedStack> stacks = {{"main;a", 3}, {"main;b", 1}};
  // Each line is the stack, one space and its sample count, and the last line ends in a newline as
  // well. The order of the input is kept.
  EXPECT_EQ(to_folded_text(stacks), "main;a 3\nmain;b 1\n");
}

}  // namespace
}  // namespace yorvnativeclient_core::common
