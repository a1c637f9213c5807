// Layer effects descriptors for tests, laid out as Photoshop writes them:
// the items of an "lfx2" block (its two version fields, then the
// descriptor of the effects), with helpers for the common effects.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "psd_builder.h"

namespace qft {

// A key or class id: 4 bytes after a zero length, or a length and the text.
inline Bytes Id(const std::string& key) {
  Bytes out;
  AppendBe32(out, key.size() == 4 ? 0 : static_cast<std::uint32_t>(key.size()));
  AppendBytes(out, key.data(), key.size());
  return out;
}
inline Bytes Double(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  Bytes out;
  AppendBe32(out, static_cast<std::uint32_t>(bits >> 32));
  AppendBe32(out, static_cast<std::uint32_t>(bits));
  return out;
}
inline Bytes Item(const std::string& key, const char* type, const Bytes& value) {
  Bytes out = Id(key);
  AppendBytes(out, type, 4);
  AppendBytes(out, value);
  return out;
}
inline Bytes Unit(const std::string& key, const char* unit, double v) {
  Bytes value;
  AppendBytes(value, unit, 4);
  AppendBytes(value, Double(v));
  return Item(key, "UntF", value);
}
inline Bytes Text(const std::string& key, const std::string& text) {
  Bytes value;
  AppendBe32(value, static_cast<std::uint32_t>(text.size() + 1));
  for (const char c : text) AppendBe16(value, static_cast<std::uint8_t>(c));
  AppendBe16(value, 0);
  return Item(key, "TEXT", value);
}
inline Bytes Flag(const std::string& key, bool v) { return Item(key, "bool", Bytes{static_cast<std::uint8_t>(v)}); }
inline Bytes Enum(const std::string& key, const std::string& type, const std::string& value) {
  Bytes v = Id(type);
  AppendBytes(v, Id(value));
  return Item(key, "enum", v);
}
inline Bytes Body(const std::string& cls, const std::vector<Bytes>& items) {
  Bytes out;
  AppendBe32(out, 1);  // the name: one zero unit
  AppendBe16(out, 0);
  AppendBytes(out, Id(cls));
  AppendBe32(out, static_cast<std::uint32_t>(items.size()));
  for (const Bytes& i : items) AppendBytes(out, i);
  return out;
}
inline Bytes Object(const std::string& key, const std::string& cls, const std::vector<Bytes>& items) {
  return Item(key, "Objc", Body(cls, items));
}
inline Bytes Rgb(double r, double g, double b) {
  return Object("Clr ", "RGBC", {Item("Rd  ", "doub", Double(r)), Item("Grn ", "doub", Double(g)),
                                 Item("Bl  ", "doub", Double(b))});
}
inline Bytes Effects(const std::vector<Bytes>& items, bool master = true) {
  Bytes out;
  AppendBe32(out, 0);
  AppendBe32(out, 16);
  std::vector<Bytes> all{Unit("Scl ", "#Prc", 100)};
  all.insert(all.end(), items.begin(), items.end());
  all.push_back(Flag("masterFXSwitch", master));
  AppendBytes(out, Body("null", all));
  return out;
}
inline Bytes Stroke(const char* position, double size) {
  return Object("FrFX", "FrFX", {Flag("enab", true), Enum("Styl", "FStl", position),
                                 Enum("PntT", "FrFl", "SClr"), Enum("Md  ", "BlnM", "Nrml"),
                                 Unit("Opct", "#Prc", 100), Unit("Sz  ", "#Pxl", size),
                                 Rgb(255, 0, 0)});
}
inline Bytes Shadow(double angle, double distance, double size, double opacity, bool global = false) {
  return Object("DrSh", "DrSh", {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Rgb(0, 0, 0),
                                 Unit("Opct", "#Prc", opacity), Flag("uglg", global),
                                 Unit("lagl", "#Ang", angle), Unit("Dstn", "#Pxl", distance),
                                 Unit("Ckmt", "#Pxl", 0), Unit("blur", "#Pxl", size),
                                 Flag("layerConceals", true)});
}

// A pattern overlay of the pattern `id`, linked with the layer.
inline Bytes PatternOverlay(const std::string& id, double scale = 100, double phaseX = 0) {
  return Object("patternFill", "patternFill",
                {Flag("enab", true), Enum("Md  ", "BlnM", "Nrml"), Unit("Opct", "#Prc", 100),
                 Object("Ptrn", "Ptrn", {Text("Nm  ", "test"), Text("Idnt", id)}),
                 Unit("Scl ", "#Prc", scale), Flag("Algn", true),
                 Object("phase", "Pnt ", {Item("Hrzn", "doub", Double(phaseX)), Item("Vrtc", "doub", Double(0))})});
}

// A "Patt" block of one RGB pattern of w × h raw samples per plane (each
// plane's samples as given).
inline Bytes PatternsBlock(const std::string& id, std::uint16_t width, std::uint16_t height,
                           const std::vector<Bytes>& planes) {
  Bytes p;
  AppendBe32(p, 1);  // version
  AppendBe32(p, 3);  // RGB
  AppendBe16(p, height);
  AppendBe16(p, width);
  AppendBe32(p, 1);  // the name: one zero unit
  AppendBe16(p, 0);
  p.push_back(static_cast<std::uint8_t>(id.size()));
  AppendBytes(p, id.data(), id.size());
  AppendBe32(p, 3);  // the array's version, its length (not read), its rectangle
  AppendBe32(p, 0);
  for (const std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width)}) {
    AppendBe32(p, v);
  }
  AppendBe32(p, static_cast<std::uint32_t>(planes.size()));
  for (const Bytes& plane : planes) {
    AppendBe32(p, 1);  // written
    AppendBe32(p, static_cast<std::uint32_t>(23 + plane.size()));
    AppendBe32(p, 8);
    for (const std::uint32_t v : {0u, 0u, static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width)}) {
      AppendBe32(p, v);
    }
    AppendBe16(p, 8);
    p.push_back(0);  // raw
    AppendBytes(p, plane);
  }
  while (p.size() % 4 != 0) p.push_back(0);
  Bytes block;
  AppendBytes(block, "8BIMPatt", 8);
  AppendBe32(block, static_cast<std::uint32_t>(p.size() + 4));
  AppendBe32(block, static_cast<std::uint32_t>(p.size()));
  AppendBytes(block, p);
  return block;
}

}  // namespace qft
