// The viewer page in a real browser: headless chromium screenshots the
// stacked layers, which must match the stored composite and the drawing
// `qfpsd render` makes, and a checkbox
// toggled by the page's own ?toggle= hook must change the picture as
// hiding that layer or group does; a transparent document's pictures show
// over a checkerboard.  Skips where chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "png_read.h"
#include "psd_builder.h"
#include "test_files.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using qfpsd_test::RunQfpsd;
using qfpsd_test::StoredPng;

constexpr char kChromium[] = "/usr/bin/chromium";
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 48;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Headless chromium's screenshot of `page` (a file path plus query), with
// a fresh profile, nothing fetched from the network, at one device pixel
// per CSS pixel in sRGB.
StoredPng Screenshot(const std::string& page, std::uint32_t width, std::uint32_t height) {
  const std::string profile = qft::UniqueTempPath("-chromium-profile");
  fs::create_directories(profile);
  const std::string shot = qft::UniqueTempPath(".png");
  // Windows smaller than a few hundred pixels are widened: the page sits in
  // the top-left corner of whatever size it gets.
  const std::string size = std::to_string(std::max(width, 320u)) + "," +
                           std::to_string(std::max(height, 240u));
  std::string command = std::string("timeout 120 ") + kChromium +
                        " --headless --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --hide-scrollbars --force-device-scale-factor=1"
                        " --force-color-profile=srgb --user-data-dir='" + profile + "'" +
                        (geteuid() == 0 ? " --no-sandbox" : "") + " --window-size=" + size +
                        " --screenshot='" + shot + "' 'file://" + page + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  StoredPng png = qfpsd_test::ReadStoredPng(shot);
  std::error_code ec;
  fs::remove_all(profile, ec);
  fs::remove(shot, ec);
  return png;
}

Rgb PixelOf(const StoredPng& png, std::uint32_t x, std::uint32_t y) {
  if (png.Channels() < 3) {
    const int v = static_cast<int>(png.Sample(x, y, 0));
    return {v, v, v};
  }
  Rgb p{static_cast<int>(png.Sample(x, y, 0)), static_cast<int>(png.Sample(x, y, 1)),
        static_cast<int>(png.Sample(x, y, 2))};
  if (png.Channels() == 4 || png.Channels() == 2) {  // over the page's white
    const int a = static_cast<int>(png.Sample(x, y, png.Channels() - 1));
    p.r = (p.r * a + 255 * (255 - a) + 127) / 255;
    p.g = (p.g * a + 255 * (255 - a) + 127) / 255;
    p.b = (p.b * a + 255 * (255 - a) + 127) / 255;
  }
  return p;
}

// The share of samples in the width x height corner that differ by more
// than `tolerance` between the screenshot and `expected`.
double MismatchShare(const StoredPng& shot, std::uint32_t width, std::uint32_t height,
                     const std::function<Rgb(std::uint32_t, std::uint32_t)>& expected,
                     int tolerance) {
  if (!shot.error.empty() || shot.width < width || shot.height < height) return 1.0;
  std::size_t bad = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Rgb a = PixelOf(shot, x, y);
      const Rgb b = expected(x, y);
      bad += std::abs(a.r - b.r) > tolerance;
      bad += std::abs(a.g - b.g) > tolerance;
      bad += std::abs(a.b - b.b) > tolerance;
    }
  }
  return static_cast<double>(bad) / (3.0 * width * height);
}

// --- a document of normal, multiply and screen layers, one hidden, one in
// a pass-through group at half opacity, with its composite made here.

struct Layers {
  bool multiply = true, screen = true, hidden = false, grouped = true;
};

Rgb Background(std::uint32_t x, std::uint32_t y) {
  return {static_cast<int>(40 + x * 3), static_cast<int>(200 - y * 2), static_cast<int>(90 + (x ^ y) % 64)};
}
constexpr Rgb kMultiply{200, 120, 60};   // over x 8..40, y 4..28
constexpr Rgb kScreen{30, 90, 210};      // over x 24..56, y 16..40, alpha 160
constexpr int kScreenAlpha = 160;
constexpr Rgb kHidden{255, 0, 0};        // everywhere, but hidden
constexpr Rgb kGrouped{250, 250, 20};    // x 0..16, y 32..48, opacity 128
constexpr int kGroupedOpacity = 128;

int Mul(int a, int b) { return (a * b + 127) / 255; }
int Mix(int below, int above, int alpha) { return (below * (255 - alpha) + above * alpha + 127) / 255; }

Rgb Expected(std::uint32_t x, std::uint32_t y, const Layers& on) {
  Rgb c = Background(x, y);
  auto apply = [&c](auto f) { c = {f(c.r, 0), f(c.g, 1), f(c.b, 2)}; };
  auto part = [](const Rgb& p, int i) { return i == 0 ? p.r : i == 1 ? p.g : p.b; };
  if (on.multiply && x >= 8 && x < 40 && y >= 4 && y < 28) {
    apply([&](int v, int i) { return Mul(v, part(kMultiply, i)); });
  }
  if (on.screen && x >= 24 && x < 56 && y >= 16 && y < 40) {
    apply([&](int v, int i) {
      const int s = part(kScreen, i);
      return Mix(v, v + s - Mul(v, s), kScreenAlpha);
    });
  }
  if (on.hidden) c = kHidden;
  if (on.grouped && x < 16 && y >= 32) {
    apply([&](int v, int i) { return Mix(v, part(kGrouped, i), kGroupedOpacity); });
  }
  return c;
}

qft::Bytes Fill(std::uint32_t w, std::uint32_t h, int v) { return qft::Bytes(std::size_t{w} * h, static_cast<std::uint8_t>(v)); }

qft::LayerSpec SolidLayer(const char* name, const char key[4], Rgb colour, int alpha,
                          std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  qft::LayerSpec layer;
  layer.left = left, layer.top = top, layer.right = right, layer.bottom = bottom;
  std::copy_n(key, 4, layer.blendKey);
  layer.name = name;
  const auto w = static_cast<std::uint32_t>(right - left), h = static_cast<std::uint32_t>(bottom - top);
  layer.channels = {{-1, 0, Fill(w, h, alpha), {}, {}},
                    {0, 0, Fill(w, h, colour.r), {}, {}},
                    {1, 0, Fill(w, h, colour.g), {}, {}},
                    {2, 0, Fill(w, h, colour.b), {}, {}}};
  return layer;
}

// "8BIM" "lsct" with the divider type and the pass-through key.
qft::Bytes Divider(std::uint32_t type) {
  qft::Bytes block = {'8', 'B', 'I', 'M', 'l', 's', 'c', 't', 0, 0, 0, 12, 0, 0, 0,
                      static_cast<std::uint8_t>(type), '8', 'B', 'I', 'M', 'p', 'a', 's', 's'};
  return block;
}

qft::LayerSpec DividerLayer(const char* name, std::uint32_t type) {
  qft::LayerSpec layer;
  layer.name = name;
  std::copy_n("pass", 4, layer.blendKey);
  layer.channels = {{-1, 0, {}, {}, {}}, {0, 0, {}, {}, {}}, {1, 0, {}, {}, {}}, {2, 0, {}, {}, {}}};
  layer.extraInfo = Divider(type);
  return layer;
}

qft::Bytes BlendDocument() {
  qft::PsdSpec recipe;
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.hasLayerSection = true;
  recipe.planes.assign(3, qft::Bytes(std::size_t{kWidth} * kHeight));
  qft::LayerSpec background = SolidLayer("Background", "norm", {}, 255, 0, 0, kWidth, kHeight);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const Rgb c = Background(x, y);
      const std::size_t i = std::size_t{y} * kWidth + x;
      background.channels[1].samples[i] = static_cast<std::uint8_t>(c.r);
      background.channels[2].samples[i] = static_cast<std::uint8_t>(c.g);
      background.channels[3].samples[i] = static_cast<std::uint8_t>(c.b);
      const Rgb composite = Expected(x, y, Layers{});
      recipe.planes[0][i] = static_cast<std::uint8_t>(composite.r);
      recipe.planes[1][i] = static_cast<std::uint8_t>(composite.g);
      recipe.planes[2][i] = static_cast<std::uint8_t>(composite.b);
    }
  }
  recipe.layers.push_back(background);                                                       // layer-0
  recipe.layers.push_back(SolidLayer("multiply \xe4\xb9\x98", "mul ", kMultiply, 255, 8, 4, 40, 28));  // layer-1
  recipe.layers.push_back(SolidLayer("<b>screen</b>", "scrn", kScreen, kScreenAlpha, 24, 16, 56, 40));  // layer-2
  qft::LayerSpec hidden = SolidLayer("hidden", "norm", kHidden, 255, 0, 0, kWidth, kHeight);  // layer-3
  hidden.flags = 0x02;
  recipe.layers.push_back(hidden);
  recipe.layers.push_back(DividerLayer("</Layer group>", 3));                                 // record 4
  qft::LayerSpec grouped = SolidLayer("in the group", "norm", kGrouped, 255, 0, 32, 16, 48);  // layer-4
  grouped.opacity = kGroupedOpacity;
  recipe.layers.push_back(grouped);
  recipe.layers.push_back(DividerLayer("group", 1));                                          // record 6
  return qft::BuildPsd(recipe);
}

class QfpsdViewerBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (an optional peer)";
    dir_ = qft::UniqueTempPath("-viewer");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(QfpsdViewerBrowser, StackedLayersMatchTheCompositeAndCheckboxesToggleThem) {
  const qft::TempFile document(BlendDocument());
  const qfpsd_test::ToolRun r = RunQfpsd({"layers", document.path(), dir_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string page = fs::absolute(dir_ + "/index.html").string();

  struct Case {
    const char* toggle;  // the ?toggle= keys, "" for none
    Layers shown;
  };
  const std::vector<Case> cases = {
      {"", Layers{}},
      {"&toggle=layer-1", Layers{false, true, false, true}},
      {"&toggle=layer-2", Layers{true, false, false, true}},
      {"&toggle=layer-3", Layers{true, true, true, true}},  // the hidden one shown
      {"&toggle=group-6", Layers{true, true, false, false}},
  };
  for (const Case& c : cases) {
    const StoredPng shot = Screenshot(page + "?view=stage" + c.toggle, kWidth, kHeight);
    ASSERT_EQ(shot.error, "") << c.toggle;
    const double mismatch = MismatchShare(
        shot, kWidth, kHeight, [&c](std::uint32_t x, std::uint32_t y) { return Expected(x, y, c.shown); }, 3);
    EXPECT_LT(mismatch, 0.002) << "toggle '" << c.toggle << "'";
    if (c.toggle[0] != 0) continue;
    const StoredPng rendering = qfpsd_test::ReadStoredPng(dir_ + "/rendering.png");
    ASSERT_EQ(rendering.error, "") << "the page compares with the rendering too";
    EXPECT_LT(MismatchShare(shot, kWidth, kHeight,
                            [&rendering](std::uint32_t x, std::uint32_t y) { return PixelOf(rendering, x, y); }, 3),
              0.002)
        << "against qfpsd render";
  }
}

// Real documents whose layers use only what CSS can show: normal and
// multiply layers, groups, hidden groups.  The stacked layers must look as
// the stored composite and the rendering do.
TEST_F(QfpsdViewerBrowser, CorpusDocumentsMatchTheirStoredComposite) {
  const std::string corpus = qft::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the corpus (../shared/corpus) is absent";
  for (const char* name : {"rgb8-raw-2layers-photoshop-3.0.psd",
                           "grey8-rle-30layers-masks-groups-900x600.psd",
                           "rgb8-rle-8layers-sketchbook-pro7.psd",
                           "rgba8-rle-2layers-medibang.psd"}) {
    const std::string file = corpus + "/" + name;
    if (!fs::exists(file)) {
      ADD_FAILURE() << name << " is missing from the corpus";
      continue;
    }
    const std::string out = dir_ + "/" + name;
    const qfpsd_test::ToolRun r = RunQfpsd({"layers", file, out});
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    const StoredPng composite = qfpsd_test::ReadStoredPng(out + "/composite.png");
    ASSERT_EQ(composite.error, "") << name;
    const StoredPng shot =
        Screenshot(fs::absolute(out + "/index.html").string() + "?view=stage", composite.width,
                   composite.height);
    for (const char* reference : {"/composite.png", "/rendering.png"}) {
      const StoredPng picture = qfpsd_test::ReadStoredPng(out + reference);
      ASSERT_EQ(picture.error, "") << name << reference;
      const double mismatch = MismatchShare(
          shot, composite.width, composite.height,
          [&picture](std::uint32_t x, std::uint32_t y) { return PixelOf(picture, x, y); }, 3);
      EXPECT_LT(mismatch, 0.005) << name << reference;
    }
  }
}

// The page's checkerboard (#ddd and white squares) shows through where the
// pictures are transparent: a document whose left half is opaque red and
// whose right half is transparent must show, for the stack and for the
// composite at least, red runs of its half width followed by checks; the
// stack alone (?view=stage) shows over white.
TEST_F(QfpsdViewerBrowser, TransparentPicturesShowOverTheCheckerboard) {
  constexpr Rgb kRed{200, 30, 30};
  constexpr std::uint32_t kHalf = kWidth / 2;
  qft::PsdSpec recipe;
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.channels = 4;
  recipe.hasLayerSection = true;
  recipe.storedLayerCount = -1;  // the first alpha channel is the transparency
  recipe.planes.assign(4, qft::Bytes(std::size_t{kWidth} * kHeight, 255));
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kHalf; ++x) {
      const std::size_t i = std::size_t{y} * kWidth + x;
      recipe.planes[0][i] = kRed.r;
      recipe.planes[1][i] = kRed.g;
      recipe.planes[2][i] = kRed.b;
    }
    for (std::uint32_t x = kHalf; x < kWidth; ++x) {
      recipe.planes[3][std::size_t{y} * kWidth + x] = 0;
    }
  }
  recipe.layers.push_back(SolidLayer("red", "norm", kRed, 255, 0, 0,
                                     static_cast<std::int32_t>(kHalf),
                                     static_cast<std::int32_t>(kHeight)));
  const qft::TempFile document(qft::BuildPsd(recipe));
  const qfpsd_test::ToolRun r = RunQfpsd({"layers", document.path(), dir_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string page = fs::absolute(dir_ + "/index.html").string();

  // Rows of a picture: a red run of the half width whose next half width
  // holds both check colours.  Counted per run start.
  const auto checkedRows = [&](const StoredPng& shot) {
    std::vector<std::uint32_t> rowsAt(shot.width, 0);
    const auto near = [](const Rgb& p, int red, int green, int blue) {
      return std::abs(p.r - red) <= 3 && std::abs(p.g - green) <= 3 && std::abs(p.b - blue) <= 3;
    };
    for (std::uint32_t y = 0; y < shot.height; ++y) {
      std::uint32_t x = 0;
      while (x < shot.width) {
        if (!near(PixelOf(shot, x, y), kRed.r, kRed.g, kRed.b)) {
          ++x;
          continue;
        }
        const std::uint32_t start = x;
        while (x < shot.width && near(PixelOf(shot, x, y), kRed.r, kRed.g, kRed.b)) ++x;
        if (x - start + 1 < kHalf || x - start > kHalf + 1 || x + kHalf > shot.width) continue;
        int grey = 0, white = 0;
        for (std::uint32_t k = x; k < x + kHalf; ++k) {
          const Rgb p = PixelOf(shot, k, y);
          grey += near(p, 0xdd, 0xdd, 0xdd);
          white += near(p, 255, 255, 255);
        }
        if (grey >= 8 && white >= 8) ++rowsAt[start];
      }
    }
    int pictures = 0;
    for (std::uint32_t n : rowsAt) pictures += n + 2 >= kHeight;
    return pictures;
  };
  const StoredPng full = Screenshot(page, 900, 400);
  ASSERT_EQ(full.error, "");
  EXPECT_GE(checkedRows(full), 2) << "the stack and the composite over the checkerboard";
  const StoredPng stage = Screenshot(page + "?view=stage", kWidth, kHeight);
  ASSERT_EQ(stage.error, "");
  EXPECT_EQ(checkedRows(stage), 0) << "the stack alone is over white";
  EXPECT_LT(MismatchShare(stage, kWidth, kHeight,
                          [&](std::uint32_t x, std::uint32_t) {
                            return x < kHalf ? kRed : Rgb{255, 255, 255};
                          },
                          3),
            0.002);
}

}  // namespace
