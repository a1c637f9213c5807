// The document's ICC profile as a host uses it: its description, whether it
// fits a PNG of some colour type, and the conversion of the pixels to sRGB.
// The description and the conversion go through Little CMS (lcms2), where
// the build has it (QFPSD_HAVE_LCMS2); the 32-bit and Windows builds are
// made without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_layout.h"

namespace qfpsd {

#if defined(QFPSD_HAVE_LCMS2)
inline constexpr bool kConvertsToSrgb = true;
#else
inline constexpr bool kConvertsToSrgb = false;
#endif

// The profile's description (its 'desc' tag, v2 text or v4 multilingual),
// without trailing blanks, printable ASCII only, every other byte '?'; empty when the profile has
// none, cannot be read, or the build has no lcms2.
std::string DescribeProfile(const std::vector<std::uint8_t>& profile);

// Whether the 16-bit samples of a delivered image come most significant
// byte first: those of grey composites and of grey-alpha put together by
// the host do; RGB rows, channel and layer loads come least significant
// first.
bool SamplesBigEndian(const DeliveredImage& image);

// Converts grey or RGB pixels (with or without alpha, which is kept) in the
// delivered layout from `profile` to sRGB, grey to grey with the sRGB tone
// curve, and tags them sRGB; 16-bit samples in the order given.  Returns an
// error message (a profile lcms2 refuses, a layout that is not grey or RGB,
// a build without lcms2), else empty.
std::string ConvertToSrgb(const std::vector<std::uint8_t>& profile, bool bigEndianSamples,
                          DeliveredImage* image);

// ConvertToSrgb a row at a time, for rows that are not held: the
// transform is made once.
class SrgbRowConverter {
 public:
  SrgbRowConverter();
  SrgbRowConverter(const SrgbRowConverter&) = delete;
  SrgbRowConverter& operator=(const SrgbRowConverter&) = delete;
  ~SrgbRowConverter();

  // For rows laid out as `layout` describes (its rows are not read).
  // Returns ConvertToSrgb's error messages, else empty.
  std::string Start(const std::vector<std::uint8_t>& profile, bool bigEndianSamples,
                    const DeliveredImage& layout);
  // One row, in place.
  void Convert(std::uint8_t* row) const;

 private:
  void* transform_ = nullptr;
  std::size_t width_ = 0;
};

}  // namespace qfpsd
