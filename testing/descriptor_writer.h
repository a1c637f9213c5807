// Action descriptors for fixtures: the key-value trees that newer tagged
// blocks hold (adjustment settings, gradient fills), written item by item.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psd_builder.h"

namespace qft {

// Action descriptors for settings blocks: items appended one by one, then
// wrapped with their count (and, for a block, the version 16 before it).
struct DescriptorWriter {
  Bytes items;
  std::uint32_t count = 0;

  // A key, class or enumeration id: 4 bytes after a zero length, or a
  // length and the text.
  void Id(const std::string& id) {
    AppendBe32(items, id.size() == 4 ? 0 : static_cast<std::uint32_t>(id.size()));
    AppendBytes(items, id.data(), id.size());
  }
  void Key(const std::string& key) { Id(key); }
  DescriptorWriter& Long(const std::string& key, std::int32_t v) {
    Key(key);
    AppendBytes(items, "long", 4);
    AppendBe32(items, static_cast<std::uint32_t>(v));
    ++count;
    return *this;
  }
  static void AppendDouble(Bytes& out, double v) {
    std::uint64_t bits = 0;
    __builtin_memcpy(&bits, &v, 8);
    AppendBe32(out, static_cast<std::uint32_t>(bits >> 32));
    AppendBe32(out, static_cast<std::uint32_t>(bits));
  }
  DescriptorWriter& Double(const std::string& key, double v) {
    Key(key);
    AppendBytes(items, "doub", 4);
    AppendDouble(items, v);
    ++count;
    return *this;
  }
  DescriptorWriter& Unit(const std::string& key, const char* unit, double v) {
    Key(key);
    AppendBytes(items, "UntF", 4);
    AppendBytes(items, unit, 4);
    AppendDouble(items, v);
    ++count;
    return *this;
  }
  DescriptorWriter& Bool(const std::string& key, bool v) {
    Key(key);
    AppendBytes(items, "bool", 4);
    items.push_back(v ? 1 : 0);
    ++count;
    return *this;
  }
  DescriptorWriter& Enum(const std::string& key, const char* type, const char* value) {
    Key(key);
    AppendBytes(items, "enum", 4);
    Id(type);
    Id(value);
    ++count;
    return *this;
  }
  DescriptorWriter& Text(const std::string& key, const std::string& text) {
    Key(key);
    AppendBytes(items, "TEXT", 4);
    AppendBe32(items, static_cast<std::uint32_t>(text.size()));
    for (char c : text) AppendBe16(items, static_cast<std::uint16_t>(c));
    ++count;
    return *this;
  }
  DescriptorWriter& Object(const std::string& key, const DescriptorWriter& d) {
    Key(key);
    AppendBytes(items, "Objc", 4);
    AppendBytes(items, d.Descriptor());
    ++count;
    return *this;
  }
  DescriptorWriter& List(const std::string& key, const std::vector<DescriptorWriter>& objects) {
    Key(key);
    AppendBytes(items, "VlLs", 4);
    AppendBe32(items, static_cast<std::uint32_t>(objects.size()));
    for (const DescriptorWriter& d : objects) {
      AppendBytes(items, "Objc", 4);
      AppendBytes(items, d.Descriptor());
    }
    ++count;
    return *this;
  }
  // Name (one unit, 0), class "null", the count and the items.
  Bytes Descriptor() const {
    Bytes out;
    AppendBe32(out, 1);
    AppendBe16(out, 0);
    AppendBe32(out, 0);
    AppendBytes(out, "null", 4);
    AppendBe32(out, count);
    AppendBytes(out, items);
    return out;
  }
  Bytes Block() const {
    Bytes out;
    AppendBe32(out, 16);
    AppendBytes(out, Descriptor());
    return out;
  }
};

}  // namespace qft
