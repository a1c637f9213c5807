/*
 * Reads a profile's description and converts delivered pixels to sRGB in place through lcms2.
 * ConvertToSrgb runs an SrgbRowConverter over a held image, while streamed rows use the converter
 * directly: Start builds the transform once, then Convert is called for each row. LayoutOf
 * translates the delivered depth and byte order into an lcms2 pixel format. Without lcms2 the
 * description is empty and Start returns an error.
 */
#include "colour_profile.h"

#include <bit>
#include <cstring>
#include <memory>

#if defined(QFPSD_HAVE_LCMS2)
#include <lcms2.h>
#endif

namespace qfpsd {
namespace {

#if defined(QFPSD_HAVE_LCMS2)
constexpr std::size_t kIccHeaderBytes = 128;

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
struct TransformCloser {
  void operator()(void* p) const { cmsDeleteTransform(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;
using Transform = std::unique_ptr<void, TransformCloser>;

// Gives a null profile for data shorter than an ICC header or longer than 2^31 - 1 bytes, and when
// lcms2 cannot open it.
Profile OpenProfile(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kIccHeaderBytes || bytes.size() > 0x7fffffffu) return Profile();
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

// Grey with the sRGB tone curve and D50 white, as lcms2 keeps its
// profile connection space.
Profile SrgbGreyProfile() {
  // In order: the exponent, a, b, c and the threshold d. From 0.04045 upwards the curve is (a·x +
  // b)^2.4, below it the straight line x / 12.92.
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
  if (curve == nullptr) return Profile();
  Profile grey(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  // The profile holds its own copy of the curve, so the curve is freed here whether or not the
  // profile was made.
  cmsFreeToneCurve(curve);
  return grey;
}

struct Layout {
  cmsUInt32Number format = 0;
  std::size_t pixelBytes = 0;
  bool grey = false;
};

// The lcms2 format of the delivered rows, or a format of 0.
Layout LayoutOf(const DeliveredImage& image, bool bigSamples) {
  const bool little = std::endian::native == std::endian::little;
  // Swaps when the samples' byte order differs from the machine's: big-endian samples on a
  // little-endian machine, or the reverse.
  const cmsUInt32Number swap = (bigSamples == little) ? ENDIAN16_SH(1) : 0;
  // Must be asked before the switch, because depth alone is ambiguous: 16 bits are 8-bit grey with
  // alpha here but 16-bit grey below, and 32 bits are 16-bit grey with alpha or 8-bit RGBA.
  if (image.greyAlpha) {
    if (image.bitsPerPixel == 16) return {TYPE_GRAYA_8, 2, true};
    if (image.bitsPerPixel == 32) return {TYPE_GRAYA_16 | swap, 4, true};
    return {};
  }
  switch (image.bitsPerPixel) {
    case 8: return {TYPE_GRAY_8, 1, true};
    case 16: return {TYPE_GRAY_16 | swap, 2, true};
    case 24: return {TYPE_RGB_8, 3, false};
    case 32: return {TYPE_RGBA_8, 4, false};
    case 48: return {TYPE_RGB_16 | swap, 6, false};
    case 64: return {TYPE_RGBA_16 | swap, 8, false};
    default: return {};
  }
}
#endif

}  // namespace

std::string DescribeProfile(const std::vector<std::uint8_t>& profile) {
#if defined(QFPSD_HAVE_LCMS2)
  const Profile opened = OpenProfile(profile);
  if (!opened) return {};
  // The first call, with no buffer, returns the size including the closing zero, so 1 or less
  // means there is no text.
  const cmsUInt32Number needed =
      cmsGetProfileInfoASCII(opened.get(), cmsInfoDescription, "en", "US", nullptr, 0);
  if (needed <= 1) return {};
  std::string text(needed, '\0');
  cmsGetProfileInfoASCII(opened.get(), cmsInfoDescription, "en", "US", text.data(), needed);
  text.resize(std::strlen(text.c_str()));
  // Descriptions often end in a line break or blanks.
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  // Words from the document: nothing but printable ASCII goes on.
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) c = '?';
  }
  return text;
#else
  (void)profile;
  return {};
#endif
}

// A 16-bit grey composite gives true and the same depth from a channel load false; 48-bit RGB
// gives false. For 8-bit samples the answer has no effect on the lcms2 format.
bool SamplesBigEndian(const DeliveredImage& image) {
  return image.greyAlpha || (image.bitsPerPixel == 16 && !image.channelLoad);
}

SrgbRowConverter::SrgbRowConverter() = default;

SrgbRowConverter::~SrgbRowConverter() {
#if defined(QFPSD_HAVE_LCMS2)
  if (transform_ != nullptr) cmsDeleteTransform(transform_);
#endif
}

std::string SrgbRowConverter::Start(const std::vector<std::uint8_t>& profile,
                                    bool bigEndianSamples, const DeliveredImage& layout) {
#if defined(QFPSD_HAVE_LCMS2)
  const Layout format = LayoutOf(layout, bigEndianSamples);
  if (format.format == 0) return "only grey and RGB pixels can be converted to sRGB";
  // Both profiles are closed when Start returns; the finished transform does not need them.
  const Profile from = OpenProfile(profile);
  if (!from) return "lcms2 cannot read the document's colour profile";
  const Profile to = format.grey ? SrgbGreyProfile() : Profile(cmsCreate_sRGBProfile());
  if (!to) return "lcms2 cannot make the sRGB profile";
  // In place: the same layout in and out, alpha copied.
  Transform transform(cmsCreateTransform(from.get(), format.format, to.get(), format.format,
                                         INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  if (!transform) return "lcms2 cannot convert from the document's colour profile";
  // Counted in pixels, as cmsDoTransform expects, not in bytes.
  width_ = static_cast<std::size_t>(layout.width);
  // Convert is given no length, so the row size is checked here: 10 pixels of 16-bit RGB need a
  // stride of at least 60.
  if (layout.stride < width_ * format.pixelBytes) return "the delivered rows are too short";
  if (transform_ != nullptr) cmsDeleteTransform(transform_);
  // From here the converter owns the transform, and its destructor or the next successful Start
  // deletes it.
  transform_ = transform.release();
  return {};
#else
  (void)profile;
  (void)bigEndianSamples;
  (void)layout;
  return "this build has no lcms2 and cannot convert to sRGB";
#endif
}

void SrgbRowConverter::Convert(std::uint8_t* row) const {
#if defined(QFPSD_HAVE_LCMS2)
  // Before a successful Start the row is left as it is.
  if (transform_ != nullptr) {
    cmsDoTransform(transform_, row, row, static_cast<cmsUInt32Number>(width_));
  }
#else
  (void)row;
#endif
}

std::string ConvertToSrgb(const std::vector<std::uint8_t>& profile, bool bigEndianSamples,
                          DeliveredImage* image) {
  SrgbRowConverter converter;
  if (std::string error = converter.Start(profile, bigEndianSamples, *image); !error.empty()) {
    return error;
  }
  // A stride of 0 gives no rows instead of a division by zero, and an incomplete row at the end is
  // not converted.
  const std::size_t rows = image->stride == 0 ? 0 : image->rows.size() / image->stride;
  for (std::size_t y = 0; y < rows; ++y) converter.Convert(image->rows.data() + y * image->stride);
  // The old profile no longer describes the pixels and has to go. This must come after Start,
  // because MakePicture passes the image's own iccProfile as `profile`, and the reset empties it.
  image->colour = ColourTag{};
  image->colour.srgb = true;
  return {};
}

}  // namespace qfpsd
