// Writes the fuzz targets' seed inputs: documents made by the test-side
// builder, each behind the request bytes the targets read first, or alone.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "effects_doc.h"
#include "psd_builder.h"
#include "descriptor_writer.h"
#include "test_files.h"

namespace {

using qft::Bytes;
using qft::LayerChannelSpec;
using qft::LayerSpec;
using qft::PsdSpec;

std::vector<PsdSpec> Documents() {
  std::vector<PsdSpec> docs;
  PsdSpec rgb;
  rgb.width = 7;
  rgb.height = 5;
  rgb.resources = {qft::ResolutionResource(72u << 16, 1, 72u << 16, 2),
                   qft::AlphaNamesResource({u"Alpha 1"})};
  rgb.channels = 4;
  rgb.compression = 1;
  rgb.hasLayerSection = true;
  LayerSpec a;
  a.top = 1, a.left = 1, a.bottom = 4, a.right = 6;
  a.channels = {{-1, 1}, {0, 0}, {1, 1}, {2, 0}, {-2, 1}};
  a.maskLength = 20;
  a.maskTop = 1, a.maskLeft = 2, a.maskBottom = 3, a.maskRight = 5;
  a.name = "layer";
  a.luni = u"layer \u00e9";
  LayerSpec empty;
  empty.channels = {{0}};
  LayerSpec b = a;
  b.maskLength = 36;
  b.channels = {{0, 1}, {1, 1}, {2, 1}, {-2, 0}};
  rgb.layers = {a, empty, b};
  docs.push_back(rgb);

  PsdSpec cmyk;
  cmyk.mode = 4;
  cmyk.channels = 5;
  cmyk.width = 4;
  cmyk.height = 3;
  cmyk.compression = 1;
  docs.push_back(cmyk);

  PsdSpec lab;
  lab.mode = 9;
  lab.depth = 16;
  lab.width = 3;
  lab.height = 2;
  docs.push_back(lab);

  PsdSpec grey;
  grey.mode = 1;
  grey.channels = 2;
  grey.width = 9;
  grey.height = 2;
  grey.compression = 1;
  grey.resources = {qft::AlphaNamesResource({u"Mask"})};
  docs.push_back(grey);

  PsdSpec indexed;
  indexed.mode = 2;
  indexed.channels = 1;
  indexed.colorModeData.assign(768, 9);
  docs.push_back(indexed);

  PsdSpec bitmap;
  bitmap.mode = 0;
  bitmap.depth = 1;
  bitmap.channels = 1;
  bitmap.width = 9;
  bitmap.height = 3;
  bitmap.compression = 1;
  docs.push_back(bitmap);

  // ZIP channels with and without prediction, the variable mask forms (a
  // 28-byte one with parameters, a 56-byte one with the real user mask),
  // blend-if ranges, a ZIP composite.
  PsdSpec zip = rgb;
  zip.compression = 3;
  zip.layers[0].channels = {{-1, 2}, {0, 3}, {1, 3}, {2, 2}, {-2, 3}};
  zip.layers[0].maskFlags = 0x10;
  zip.layers[0].maskParameters = Bytes{0x03, 0xe6, 0x40, 0x18, 0, 0, 0, 0, 0, 0};
  zip.layers[2].channels = {{0, 3}, {1, 3}, {2, 3}, {-2, 2}, {-3, 3}};
  zip.layers[2].maskFlags = 0x18;
  zip.layers[2].realMask = LayerSpec::RealMask{0, 255, 2, 2, 4, 5};
  zip.layers[2].maskParameters = Bytes{0x0f, 0xcc, 0x40, 4, 0, 0, 0, 0, 0, 0, 0xfa, 0x3f, 0, 0, 0, 0, 0, 0, 0};
  // Blend-if sliders on the grey composite and the first channel, split.
  zip.layers[2].blendingRanges = Bytes{10, 40, 200, 250, 0, 0, 255, 255, 0, 0, 255, 255, 5, 6, 7, 8};
  docs.push_back(zip);

  // 16-bit layers in an Lr16 block, and a 32-bit float document with its
  // layers in Lr32.
  PsdSpec deep = zip;
  deep.depth = 16;
  deep.compression = 1;
  deep.deepLayerKey = "Lr16";
  deep.globalMaskInfo = Bytes(14, 0);
  docs.push_back(deep);
  PsdSpec floats = deep;
  floats.depth = 32;
  floats.compression = 3;
  floats.deepLayerKey = "Lr32";
  docs.push_back(floats);

  // Adjustment layers (binary settings and descriptors) and a gradient
  // fill without pixels, some in a pass-through group, over one layer.
  PsdSpec adjusted = rgb;
  adjusted.layers = {a};
  auto block = [](const char* key, const Bytes& data) {
    LayerSpec l;
    qft::AppendBytes(l.extraInfo, "8BIM", 4);
    qft::AppendBytes(l.extraInfo, key, 4);
    qft::AppendBe32(l.extraInfo, static_cast<std::uint32_t>(data.size()));
    qft::AppendBytes(l.extraInfo, data);
    return l;
  };
  Bytes levels = {0, 2};
  for (int i = 0; i < 29; ++i) {
    for (std::uint16_t v : {10, 240, 0, 255, 120}) qft::AppendBe16(levels, v);
  }
  const Bytes curves = {0, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 192, 0, 128, 0, 255, 0, 255};
  Bytes hue(100, 0);
  hue[1] = 2;
  hue[11] = 40;
  qft::DescriptorWriter brightness;
  brightness.Long("Brgh", 30).Long("Cntr", -20).Bool("useLegacy", false);
  qft::DescriptorWriter colour, stop0, stop1, grad, fill;
  colour.Double("Rd  ", 255).Double("Grn ", 10).Double("Bl  ", 0);
  stop0.Object("Clr ", colour).Long("Lctn", 0).Long("Mdpn", 50);
  stop1.Object("Clr ", colour).Long("Lctn", 4096).Long("Mdpn", 30);
  grad.Double("Intr", 4096).List("Clrs", {stop0, stop1});
  fill.Unit("Angl", "#Ang", 30).Enum("Type", "GrdT", "Rdl ").Object("Grad", grad).Unit("Scl ", "#Prc", 80);
  Bytes open = {0, 0, 0, 3};
  Bytes close = {0, 0, 0, 1, '8', 'B', 'I', 'M', 'p', 'a', 's', 's'};
  LayerSpec divider = block("lsct", open);
  LayerSpec header = block("lsct", close);
  adjusted.layers.push_back(block("levl", levels));
  adjusted.layers.push_back(divider);
  adjusted.layers.push_back(block("curv", curves));
  adjusted.layers.push_back(block("hue2", hue));
  adjusted.layers.push_back(block("CgEd", brightness.Block()));
  adjusted.layers.push_back(header);
  adjusted.layers.push_back(block("GdFl", fill.Block()));
  adjusted.layers.push_back(block("nvrt", {}));
  docs.push_back(adjusted);

  // CMYK layers, whose four inks go through the colour converter, with the
  // blending options the renderer reads: blend-if ranges, knockout,
  // "blend clipped layers as group" off with a layer clipped in sequence,
  // and an artboard group around them.
  auto rawBlock = [](const char* key, const Bytes& data) {
    Bytes out;
    qft::AppendBytes(out, "8BIM", 4);
    qft::AppendBytes(out, key, 4);
    qft::AppendBe32(out, static_cast<std::uint32_t>(data.size()));
    qft::AppendBytes(out, data);
    return out;
  };
  PsdSpec cmykLayers = rgb;
  cmykLayers.mode = 4;
  cmykLayers.channels = 5;
  cmykLayers.layers[0].channels = {{-1, 1}, {0, 0}, {1, 1}, {2, 0}, {3, 1}, {-2, 1}};
  cmykLayers.layers[0].blendingRanges = Bytes{0, 0, 255, 255, 10, 20, 200, 255};
  cmykLayers.layers[0].extraInfo = rawBlock("clbl", Bytes{0, 0, 0, 0});
  qft::AppendBytes(cmykLayers.layers[0].extraInfo, rawBlock("knko", Bytes{1, 0, 0, 0}));
  cmykLayers.layers[2].channels = {{0, 1}, {1, 1}, {2, 1}, {3, 1}};
  cmykLayers.layers[2].clipping = 1;
  std::copy_n("mul ", 4, cmykLayers.layers[2].blendKey);
  LayerSpec cmykDivider;
  cmykDivider.extraInfo = rawBlock("lsct", Bytes{0, 0, 0, 3});
  LayerSpec artboard;
  Bytes rect(8, 0);
  for (const char* key : {"Top ", "Left", "Btom", "Rght"}) {
    qft::AppendBytes(rect, key, 4);
    qft::AppendBytes(rect, "doub", 4);
    qft::AppendBytes(rect, Bytes{0x40, 0, 0, 0, 0, 0, 0, 0});  // 2.0
  }
  artboard.extraInfo = rawBlock("lsct", Bytes{0, 0, 0, 1, '8', 'B', 'I', 'M', 'p', 'a', 's', 's'});
  qft::AppendBytes(artboard.extraInfo, rawBlock("artb", rect));
  cmykLayers.layers.insert(cmykLayers.layers.begin(), cmykDivider);
  cmykLayers.layers.push_back(artboard);
  docs.push_back(cmykLayers);

  // Layer effects of the kinds the renderer draws (a pattern from the
  // document's patterns among them) beside a feathered mask.
  PsdSpec styled = rgb;
  const Bytes effects = qft::Effects({qft::Shadow(120, 2, 2, 60), qft::Stroke("CtrF", 1),
                                      qft::PatternOverlay("p", 50)});
  styled.layers[0].extraInfo = rawBlock("lfx2", effects);
  styled.layers[0].maskFlags = 0x10;
  styled.layers[0].maskParameters = Bytes{0x02, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};  // feather 1.0
  styled.sectionBlocks = qft::PatternsBlock("p", 2, 1, {Bytes{1, 2}, Bytes{3, 4}, Bytes{5, 6}});
  docs.push_back(styled);

  // The layered ones as large documents (8-byte lengths, 4-byte row
  // counts) too.
  for (const PsdSpec* layered : {&rgb, &styled, &cmykLayers}) {
    PsdSpec large = *layered;
    large.version = 2;
    docs.push_back(large);
  }
  return docs;
}

}  // namespace

int main(int argc, char** argv) {
  // --documents: the documents alone, for a target that reads a whole file.
  const bool documents = argc == 3 && std::string(argv[1]) == "--documents";
  if (argc != 2 && !documents) {
    std::fprintf(stderr, "usage: qf_fuzz_seeds [--documents] DIR\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  const std::uint8_t requests[] = {0x00, 0x01, 0x02, 0x13, 0x81, 0x23};
  // A large document goes behind requests with the large document bit
  // (0x20) of the targets that have one.
  const std::uint8_t largeRequests[] = {0x20, 0x21, 0x22, 0x33, 0xa1, 0x03};
  int n = 0;
  for (const PsdSpec& recipe : Documents()) {
    const Bytes doc = qft::BuildPsd(recipe);
    if (documents) {
      if (!qft::WriteFileBytes(dir + "/seed-" + std::to_string(n++), doc)) return 1;
      continue;
    }
    for (std::uint8_t request : recipe.version == 2 ? largeRequests : requests) {
      Bytes input(doc.size() + 1);
      input[0] = request;
      std::copy(doc.begin(), doc.end(), input.begin() + 1);
      if (!qft::WriteFileBytes(dir + "/seed-" + std::to_string(n++), input)) return 1;
    }
  }
  std::printf("wrote %d seeds to %s\n", n, dir.c_str());
  return 0;
}
