/*
 * Turns layer records and loaded layers into a tree, and that tree into one self-contained HTML
 * page. BuildLayerTree replays the flat, bottom-first record list through a stack of open groups.
 * ViewerPage then serialises the nodes to JSON, recursing through AppendNode, and places the JSON
 * between two fixed page halves. The script in the second half parses it and builds the stage, the
 * layer list and the reference pictures in the browser. The member names written here and those
 * read by the script have to match, since nothing else ties the two together.
 */
#include "viewer_page.h"

#include <map>
#include <string_view>

#include "json.h"

namespace qfpsd {
namespace {

// Keys are compared whole, so the three-letter ones need their trailing space to match.
struct BlendName {
  std::string_view key;
  std::string_view css;
};

// Photoshop's keys and the CSS modes that compute the same thing.  Linear
// dodge is a clamped add, which is what plus-lighter does.
constexpr BlendName kBlendNames[] = {
    {"norm", "normal"},      {"mul ", "multiply"},    {"scrn", "screen"},
    {"over", "overlay"},     {"dark", "darken"},      {"lite", "lighten"},
    {"div ", "color-dodge"}, {"idiv", "color-burn"},  {"hLit", "hard-light"},
    {"sLit", "soft-light"},  {"diff", "difference"},  {"smud", "exclusion"},
    {"hue ", "hue"},         {"sat ", "saturation"},  {"colr", "color"},
    {"lum ", "luminosity"},  {"lddg", "plus-lighter"},
};

// Takes exactly four bytes, so the array needs no terminator. A byte outside printable ASCII
// becomes '?': a zero byte, for instance, does not cut the text short.
std::string Key4(const char key[4]) {
  std::string text(key, 4);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return text;
}

// The record may be null, when no records could be read: the node is then visible and without
// effects. Opacity and blend key come from the loaded layer even when there is a record.
ViewerNode LayerNode(const ViewerLayer& layer, const LayerRecordInfo* record) {
  ViewerNode node;
  // Layers are numbered by the host's layer number but groups by record index, so the two may
  // coincide; the prefix keeps "layer-3" and "group-3" apart for the toggle parameter.
  node.key = "layer-" + std::to_string(layer.layer);
  node.name = layer.name;
  node.opacity = layer.opacity;
  node.blendKey = layer.blendKey;
  node.visible = record == nullptr || record->visible;
  if (record != nullptr) node.effects = record->effects;
  node.layer = layer;
  return node;
}

}  // namespace

// An empty result stands for "no CSS mode". The key "pass" is not in the table either, so
// AppendNode writes a separate passThrough flag to tell such groups from unsupported modes.
std::string CssBlendMode(const std::string& key) {
  for (const BlendName& name : kBlendNames) {
    if (name.key == key) return std::string(name.css);
  }
  return {};
}

// A group's end divider comes before its contents and its own record after them. For the records
// end, layer A, open group G, layer B: the end pushes a placeholder, A goes into it, G pops and
// names it and adds it to the top level, and B follows, giving G[A], B.
std::vector<ViewerNode> BuildLayerTree(const std::vector<LayerRecordInfo>& records,
                                       const std::vector<ViewerLayer>& layers) {
  std::map<std::int32_t, const ViewerLayer*> byRecord;
  // The map points into the caller's vector, which is not changed during the call. If two layers
  // name the same record, the later one wins.
  for (const ViewerLayer& layer : layers) byRecord[layer.recordIndex] = &layer;
  if (records.empty()) {
    std::vector<ViewerNode> nodes;
    for (const ViewerLayer& layer : layers) nodes.push_back(LayerNode(layer, nullptr));
    return nodes;
  }
  // The top of the stack is the innermost open group; the bottom one holds
  // the document's top level.
  std::vector<ViewerNode> stack(1);
  // Adds to whatever is on top of the stack, so the group being closed has to be popped before the
  // call; its parent is then on top.
  auto closeGroup = [&stack](ViewerNode group) {
    stack.back().children.push_back(std::move(group));
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const LayerRecordInfo& record = records[i];
    const auto index = static_cast<std::int32_t>(i);
    switch (record.kind) {
      case SectionKind::kGroupEnd: {
        // A placeholder that only collects children: the name, opacity and other properties are
        // not known until the group's own record arrives.
        ViewerNode group;
        group.group = true;
        stack.push_back(std::move(group));
        break;
      }
      case SectionKind::kOpenGroup:
      case SectionKind::kClosedGroup: {
        ViewerNode group;
        // With only the top level left, this record has no end divider below it and becomes an
        // empty group. The first stack entry is never popped, which keeps stack.back() valid
        // throughout.
        if (stack.size() > 1) {
          group = std::move(stack.back());
          stack.pop_back();
        }
        group.group = true;
        group.key = "group-" + std::to_string(index);
        group.name = record.name;
        group.opacity = record.opacity;
        // The first byte alone decides whether the section has its own key. When it does, that key
        // wins: a section key "pass" over a record key "norm" gives a pass-through group.
        const bool hasSectionKey = record.sectionBlendKey[0] != 0;
        group.blendKey = Key4(hasSectionKey ? record.sectionBlendKey : record.blendKey);
        group.visible = record.visible;
        group.effects = record.effects;
        group.open = record.kind == SectionKind::kOpenGroup;
        closeGroup(std::move(group));
        break;
      }
      case SectionKind::kLayer: {
        const auto found = byRecord.find(index);
        if (found != byRecord.end()) stack.back().children.push_back(LayerNode(*found->second, &record));
        break;
      }
    }
  }
  // Groups whose own record never came close at the top, unnamed.
  while (stack.size() > 1) {
    ViewerNode group = std::move(stack.back());
    stack.pop_back();
    // Numbered by the depth left after the pop, so the keys differ: with two groups still open,
    // the inner one becomes "group-open-2" and goes into the outer, which becomes "group-open-1".
    group.key = "group-open-" + std::to_string(stack.size());
    group.blendKey = "pass";
    closeGroup(std::move(group));
  }
  // front() yields a reference, so without the move the whole tree would be copied.
  return std::move(stack.front().children);
}

namespace {

// Appends one object and, for a group, its whole subtree. Separators are the caller's job.
// Children keep their bottom-first order, which the script relies on for painting.
void AppendNode(const ViewerNode& node, std::string* out) {
  JsonMembers m;
  m.Bool("group", node.group);
  m.Text("key", node.key);
  m.Text("name", node.name);
  m.Number("opacity", node.opacity);
  m.Text("blendKey", node.blendKey);
  const std::string css = CssBlendMode(node.blendKey);
  m.TextOrNull("cssBlend", css, !css.empty());
  // The script gives a pass-through group neither isolation nor a blend mode of its own. A plain
  // layer with the key "pass" does not count and gets the "no CSS equivalent" marker instead.
  m.Bool("passThrough", node.group && node.blendKey == "pass");
  m.Bool("visible", node.visible);
  std::string effects = "[";
  for (std::size_t i = 0; i < node.effects.size(); ++i) {
    if (i != 0) effects += ", ";
    effects += JsonQuote(node.effects[i]);
  }
  m.Raw("effects", effects + "]");
  // The script tests "group" before it reads the members of either branch. The exception is
  // "clipped", which it also looks up on groups, where its absence counts as false.
  if (node.group) {
    m.Bool("open", node.open);
    std::string children = "[";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i != 0) children += ",";
      AppendNode(node.children[i], &children);
    }
    m.Raw("children", children + "]");
  } else {
    const ViewerLayer& l = node.layer;
    m.Number("layer", l.layer);
    // Without a file the script adds no picture to the stage and disables the checkbox, then shows
    // the error below or, if there is none, "no pixels".
    m.TextOrNull("file", l.file, !l.file.empty());
    m.Number("left", l.left);
    m.Number("top", l.top);
    m.Number("width", l.width);
    m.Number("height", l.height);
    m.Bool("clipped", l.clipping != 0);
    m.TextOrNull("error", l.error, !l.error.empty());
  }
  *out += m.Object();
}

// JSON inside a <script> element: a "<" anywhere would let "</script>" in a
// name end the element, so every one is written as \u003c (they can only
// stand inside strings, where the escape means the same).
std::string ScriptSafe(std::string json) {
  std::string out;
  // A lower bound only: each "<" grows from one byte to six.
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Ends right after the opening tag of the data element, so the JSON must follow directly. That
// element's type keeps the browser from running it as script. The content policy has to allow
// inline style and script, because the page has no other kind.
constexpr char kPageHead[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self' file: data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>layers</title>
<style>
body { font: 13px/1.4 sans-serif; margin: 16px; display: flex; gap: 24px; align-items: flex-start; color: #222; }
#sidebar { min-width: 16em; max-width: 28em; }
#sidebar h1 { font-size: 15px; overflow-wrap: anywhere; }
#sidebar ul { list-style: none; margin: 0; padding-left: 1.2em; }
#sidebar > ul { padding-left: 0; }
#sidebar li { margin: 2px 0; }
#sidebar label, #sidebar summary { display: flex; align-items: center; gap: 6px; cursor: pointer; }
.thumb, .reference img, #backdrop { --checks: repeating-conic-gradient(#ddd 0 25%, #fff 0 50%) 0 0 / 10px 10px; }
.thumb { width: 40px; height: 40px; object-fit: contain; border: 1px solid #ccc; background: var(--checks); }
.marker { color: #a40; font-size: 11px; }
.has-effects::before { content: "fx"; font: italic 10px serif; color: #fff; background: #a40; border-radius: 3px; padding: 0 3px; }
.group-name { font-weight: bold; }
figure { margin: 0; }
figcaption { margin-top: 4px; color: #555; }
/* Transparent pictures show over a checkerboard.  The stack blends within
   itself (isolated, transparent) and shows over the checkerboard behind
   it; ?view=stage keeps it over white, as a flattened composite is. */
#backdrop { width: fit-content; background: var(--checks); }
#stage { position: relative; overflow: hidden; isolation: isolate; outline: 1px solid #ccc; }
#stage img, #stage .group-box { position: absolute; }
#stage .group-box { left: 0; top: 0; width: 100%; height: 100%; }
#references { display: flex; gap: 24px; flex-wrap: wrap; }
.reference img { display: block; outline: 1px solid #ccc; background: var(--checks); }
body.stage-only { margin: 0; display: block; }
body.stage-only #sidebar, body.stage-only #references, body.stage-only figcaption { display: none; }
body.stage-only #stage { outline: none; }
body.stage-only #backdrop { background: #fff; }
</style>
</head>
<body>
<nav id="sidebar"><h1 id="title"></h1><ul id="layers"></ul></nav>
<figure id="stage-figure"><div id="backdrop"><div id="stage"></div></div><figcaption>the layers, stacked here</figcaption></figure>
<div id="references"></div>
<script type="application/json" id="document-data">)HTML";

// Begins by closing the data element. In the script, add() appends to the stage but prepends to
// the list, so one bottom-first walk serves both orders. Opacity is scaled from 0..255, so 51
// becomes 0.2. Hiding a group hides its box and thereby everything inside. The toggle parameters
// are handled last because the checkboxes must exist by then; clicking a disabled one has no
// effect.
constexpr char kPageTail[] = R"HTML(</script>
<script>
"use strict";
(function () {
  const data = JSON.parse(document.getElementById("document-data").textContent);
  const params = new URLSearchParams(location.search);
  function make(tag, className) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    return e;
  }
  function marker(parent, text) {
    const m = make("span", "marker");
    m.textContent = text;
    parent.append(m);
  }
  document.title = data.title + " - layers";
  document.getElementById("title").textContent = data.title;
  const stage = document.getElementById("stage");
  stage.style.width = data.width + "px";
  stage.style.height = data.height + "px";
  for (const reference of data.references) {
    const figure = make("figure", "reference");
    const image = make("img");
    image.src = reference.file;
    image.alt = "";
    const caption = make("figcaption");
    caption.textContent = reference.label;
    figure.append(image, caption);
    document.getElementById("references").append(figure);
  }
  function style(target, node) {
    target.style.opacity = String(node.opacity / 255);
    if (node.cssBlend && node.cssBlend !== "normal" && !node.passThrough) {
      target.style.mixBlendMode = node.cssBlend;
    }
    if (!node.visible) target.style.display = "none";
  }
  function markers(parent, node) {
    if (!node.cssBlend && !node.passThrough) {
      marker(parent, "blend mode '" + node.blendKey + "' has no CSS equivalent: shown as normal");
    }
    if (node.clipped) marker(parent, "clipping mask: shown unclipped");
    if (node.effects.length > 0) {
      parent.classList.add("has-effects");
      marker(parent, "effects: " + node.effects.join(", ") + " (not shown)");
    }
    if (!node.group && !node.file) marker(parent, node.error ? "not loaded: " + node.error : "no pixels");
  }
  function checkbox(node, target) {
    const check = make("input");
    check.type = "checkbox";
    check.checked = node.visible;
    check.dataset.key = node.key;
    check.title = "visible";
    if (target) {
      check.addEventListener("change", function () {
        target.style.display = check.checked ? "" : "none";
      });
    } else {
      check.disabled = true;
    }
    return check;
  }
  // Stage children go bottom first (later ones paint over); the list shows
  // the top first, as layer panels do.
  function add(node, stageParent, listParent) {
    const item = make("li", node.group ? "group" : "layer");
    const name = make("span", node.group ? "group-name" : "name");
    name.textContent = node.name || (node.group ? "(group)" : "(layer " + node.layer + ")");
    if (node.group) {
      const box = make("div", "group-box");
      if (!node.passThrough) box.style.isolation = "isolate";
      style(box, node);
      stageParent.append(box);
      const details = make("details");
      details.open = node.open;
      const summary = make("summary");
      summary.append(checkbox(node, box), name);
      markers(summary, node);
      const children = make("ul");
      details.append(summary, children);
      item.append(details);
      for (const child of node.children) add(child, box, children);
    } else {
      let image = null;
      const label = make("label");
      if (node.file) {
        image = make("img");
        image.src = node.file;
        image.alt = "";
        image.style.left = node.left + "px";
        image.style.top = node.top + "px";
        style(image, node);
        stageParent.append(image);
        const thumb = make("img", "thumb");
        thumb.src = node.file;
        thumb.alt = "";
        label.append(checkbox(node, image), thumb, name);
      } else {
        label.append(checkbox(node, null), name);
      }
      markers(label, node);
      item.append(label);
    }
    listParent.prepend(item);
  }
  const list = document.getElementById("layers");
  for (const node of data.nodes) add(node, stage, list);
  // For tests and links: ?view=stage shows the stack alone at the page's
  // corner; ?toggle=KEY clicks that checkbox, as a person would.
  if (params.get("view") === "stage") document.body.classList.add("stage-only");
  for (const key of params.getAll("toggle")) {
    for (const check of document.querySelectorAll("input[type=checkbox]")) {
      if (check.dataset.key === key) check.click();
    }
  }
})();
</script>
</body>
</html>
)HTML";

}  // namespace

std::string ViewerPage(const ViewerDocument& document) {
  JsonMembers m;
  m.Text("title", document.title);
  m.Number("width", document.width);
  m.Number("height", document.height);
  std::string references = "[";
  for (const ViewerReference& reference : document.references) {
    JsonMembers r;
    r.Text("file", reference.file);
    r.Text("label", reference.label);
    // The text starts as "[", so a length above 1 means an entry is already there and a comma is
    // due.
    if (references.size() > 1) references += ",";
    references += r.Object();
  }
  m.Raw("references", references + "]");
  std::string nodes = "[";
  for (std::size_t i = 0; i < document.nodes.size(); ++i) {
    if (i != 0) nodes += ",";
    AppendNode(document.nodes[i], &nodes);
  }
  m.Raw("nodes", nodes + "]");
  // Escaping runs once over the finished JSON, so titles, labels, file names and layer names are
  // all covered. The page halves stay outside it, as their tags must remain intact.
  return std::string(kPageHead) + ScriptSafe(m.Object()) + kPageTail;
}

}  // namespace qfpsd
