// The viewer page's model and text: groups from the section dividers
// (balanced or not), visibility from the records, CSS blend modes, and
// names that can never become markup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_records.h"
#include "viewer_page.h"

namespace {

using qfpsd::LayerRecordInfo;
using qfpsd::SectionKind;
using qfpsd::ViewerLayer;
using qfpsd::ViewerNode;

// Group records get the "pass" blend key in their section data, which the tree test expects to
// find on the group node. Layers and end dividers keep the default.
LayerRecordInfo Record(SectionKind kind, const char* name, bool visible = true) {
  LayerRecordInfo r;
  r.kind = kind;
  r.name = name;
  r.visible = visible;
  if (kind == SectionKind::kOpenGroup || kind == SectionKind::kClosedGroup) {
    std::copy_n("pass", 4, r.sectionBlendKey);
  }
  return r;
}

// The two numbers differ once dividers or empty records come in between: layer counts the loaded
// layers, record is the index into the record list.
ViewerLayer Loaded(std::int32_t layer, std::int32_t record, const char* name) {
  ViewerLayer l;
  l.layer = layer;
  l.recordIndex = record;
  l.name = name;
  l.file = "layer-" + std::to_string(layer) + ".png";
  l.blendKey = "norm";
  return l;
}

// "name[children...]" bottom first, '-' before a hidden node.
std::string Shape(const std::vector<ViewerNode>& nodes) {
  std::string text;
  for (const ViewerNode& n : nodes) {
    if (!text.empty()) text += " ";
    // The visibility mark is the node's own; a hidden group puts no '-' before its children.
    text += (n.visible ? "" : "-") + n.name;
    if (n.group) text += "[" + Shape(n.children) + "]";
  }
  return text;
}

// Records run from bottom to top, so an end divider starts a group and the later group record
// closes and names it. In the first case record 5 closes the group begun at 3, giving inner[-b],
// and record 7 closes the one begun at 1, giving outer. Record 6 has no loaded layer and is
// dropped.
TEST(QfpsdViewerTree, GroupsComeFromTheDividersBottomFirst) {
  using K = SectionKind;
  struct Case {
    const char* what;
    std::vector<LayerRecordInfo> records;
    std::vector<ViewerLayer> layers;
    const char* shape;
  };
  // Unbalanced input must still give a tree: a group record with no end divider becomes an empty
  // group, and an end divider with no group record yields an unnamed group around what follows it.
  const std::vector<Case> cases = {
      {"nested groups, a hidden layer, an empty record left out",
       {Record(K::kLayer, "bg"), Record(K::kGroupEnd, "</g>"), Record(K::kLayer, "a"),
        Record(K::kGroupEnd, "</g>"), Record(K::kLayer, "b", false), Record(K::kOpenGroup, "inner"),
        Record(K::kLayer, "empty"), Record(K::kClosedGroup, "outer", false), Record(K::kLayer, "top")},
       {Loaded(0, 0, "bg"), Loaded(1, 2, "a"), Loaded(2, 4, "b"), Loaded(3, 8, "top")},
       "bg -outer[a inner[-b]] top"},
      {"a group record without its end divider",
       {Record(K::kLayer, "bg"), Record(K::kOpenGroup, "lonely")},
       {Loaded(0, 0, "bg")},
       "bg lonely[]"},
      {"an end divider whose group never comes",
       {Record(K::kGroupEnd, "</g>"), Record(K::kLayer, "a")},
       {Loaded(0, 1, "a")},
       "[a]"},
      {"no records readable: the layers alone, visible",
       {},
       {Loaded(0, 0, "x"), Loaded(1, 3, "y")},
       "x y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shape(qfpsd::BuildLayerTree(c.records, c.layers)), c.shape) << c.what;
  }
  const std::vector<ViewerNode> tree = qfpsd::BuildLayerTree(cases[0].records, cases[0].layers);
  // Group keys use the record index, here 7 for outer. Layer keys use the layer number, so "top"
  // at record 8 is "layer-3".
  EXPECT_EQ(tree[1].key, "group-7");
  EXPECT_FALSE(tree[1].open);
  EXPECT_EQ(tree[1].blendKey, "pass");
  EXPECT_EQ(tree[1].children[1].key, "group-5");
  EXPECT_TRUE(tree[1].children[1].open);
  EXPECT_EQ(tree[2].key, "layer-3");
}

TEST(QfpsdViewerPage, BlendModesMapToCssOnlyWhereCssHasThem) {
  EXPECT_EQ(qfpsd::CssBlendMode("mul "), "multiply");
  EXPECT_EQ(qfpsd::CssBlendMode("scrn"), "screen");
  EXPECT_EQ(qfpsd::CssBlendMode("lddg"), "plus-lighter");
  // An empty result means there is no CSS equivalent. Keys are four characters long, so "mul"
  // without its trailing space must not match.
  for (const char* none : {"diss", "lbrn", "vLit", "lLit", "pLit", "hMix", "dkCl", "lgCl",
                           "fsub", "fdiv", "pass", "mul", "????"}) {
    EXPECT_EQ(qfpsd::CssBlendMode(none), "") << none;
  }
}

// A name that is markup, or that ends the data element, stays text: the
// page holds no '<' between the data element's tags, and the script puts
// names in with textContent only.
TEST(QfpsdViewerPage, NamesFromTheDocumentNeverBecomeMarkup) {
  qfpsd::ViewerDocument document;
  document.title = "</script><script>alert(1)</script>.psd";
  document.width = 4;
  document.height = 3;
  ViewerLayer layer = Loaded(0, 0, "<img src=x onerror=alert(2)> & \"q\" \xe6\xbc\xa2");
  document.nodes = qfpsd::BuildLayerTree({}, {layer});
  const std::string page = qfpsd::ViewerPage(document);
  // The text checked runs from the end of the opening tag to the next closing script tag. An
  // unescaped "</script>" in the title would cut it short, and the search for the escaped layer
  // name would then fail.
  const std::string open = "id=\"document-data\">";
  const std::size_t start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = page.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  const std::string data = page.substr(start + open.size(), end - start - open.size());
  EXPECT_EQ(data.find('<'), std::string::npos) << data;
  // The escape is JSON's own, so parsing the data restores the '<' and the name is shown
  // unchanged.
  EXPECT_NE(data.find("\\u003cimg src=x"), std::string::npos) << data;
  EXPECT_NE(data.find("\xe6\xbc\xa2"), std::string::npos) << "names keep their script";
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  // Effects are listed as data too.
  qfpsd::LayerRecordInfo styled = Record(SectionKind::kLayer, "x");
  styled.effects = {"drop shadow", "</script>"};
  document.nodes = qfpsd::BuildLayerTree({styled}, {layer});
  const std::string listed = qfpsd::ViewerPage(document);
  // Just the '<' needs escaping to keep the element from ending early; the '>' stays as it is.
  EXPECT_NE(listed.find(R"("effects": ["drop shadow", "\u003c/script>"])"), std::string::npos);
  EXPECT_EQ(page.find("http:"), std::string::npos) << "no network";
  EXPECT_EQ(page.find("https:"), std::string::npos) << "no network";
  EXPECT_EQ(page.find("<script src"), std::string::npos);
}

}  // namespace
