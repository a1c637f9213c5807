// CMYK to sRGB.
//
// The ICC path: Little CMS with the CMYK press profile that Debian ships with
// Ghostscript (libgs-common, default_cmyk.icc) as source and lcms2's built-in
// sRGB as destination, relative colorimetric with black point compensation.
// Relative colorimetric maps the paper white to sRGB white, so no ink gives
// 255,255,255; black point compensation scales the profile's darkest ink to
// sRGB black instead of clipping the shadows, and unlike the perceptual
// intent it depends only on the colorimetric tables, not on how a profile
// vendor drew its perceptual ones.  TYPE_CMYK_8 takes 0 as no ink, the same
// as our rows.  Each converter has its own lcms2 context and transform, made
// once when it is created.  The transform keeps no pixel cache
// (cmsFLAGS_NOCACHE: lcms2 promises that such a transform may be used from
// several threads at once), so one converter may convert rows on several
// threads at once; runs of one pixel are converted once by the row
// conversion instead, with the same result.
//
// The formula path, where lcms2 is not in the build or the profile cannot be
// opened or used: in 0..1 units R = (1 - C)(1 - K), G = (1 - M)(1 - K),
// B = (1 - Y)(1 - K), rounded to the nearest byte.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "color_internal.h"

#if defined(QVCLRU_HAVE_LCMS2)
#include <lcms2.h>
#endif

#if !defined(QVCLRU_CMYK_PROFILE)
#define QVCLRU_CMYK_PROFILE "/usr/share/color/icc/ghostscript/default_cmyk.icc"
#endif

namespace qvc {
namespace {

constexpr std::size_t kPathChars = 1024;
// Pixels converted per pass through the stack buffer.
constexpr std::size_t kChunkPixels = 256;

struct ProfilePath {
  std::mutex mutex;
  char path[kPathChars] = QVCLRU_CMYK_PROFILE;
};

ProfilePath& GetProfilePath() {
  static ProfilePath* path = new ProfilePath;  // never destroyed
  return *path;
}

std::uint8_t InkFormula(std::uint8_t ink, std::uint8_t black) {
  // (255 - ink)(255 - black) / 255 rounded; the product is never a half.
  return static_cast<std::uint8_t>(((255 - ink) * (255 - black) + 127) / 255);
}

void ConvertByFormula(const std::uint8_t* source, std::uint8_t* destination,
                      std::size_t pixels) {
  // Forward, one whole pixel read before its 3 bytes are written: safe when
  // the rows are the same, since pixel i's output ends before pixel i+1's
  // input starts.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t c = source[4 * i];
    const std::uint8_t m = source[4 * i + 1];
    const std::uint8_t y = source[4 * i + 2];
    const std::uint8_t k = source[4 * i + 3];
    destination[3 * i] = InkFormula(c, k);
    destination[3 * i + 1] = InkFormula(m, k);
    destination[3 * i + 2] = InkFormula(y, k);
  }
}

#if defined(QVCLRU_HAVE_LCMS2)

class ContextGuard {
 public:
  ContextGuard() : context_(cmsCreateContext(nullptr, nullptr)) {}
  ~ContextGuard() {
    if (context_ != nullptr) cmsDeleteContext(context_);
  }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  cmsContext get() const { return context_; }
  cmsContext release() {
    cmsContext c = context_;
    context_ = nullptr;
    return c;
  }

 private:
  cmsContext context_;
};

class ProfileGuard {
 public:
  explicit ProfileGuard(cmsHPROFILE profile) : profile_(profile) {}
  ~ProfileGuard() {
    if (profile_ != nullptr) cmsCloseProfile(profile_);
  }
  ProfileGuard(const ProfileGuard&) = delete;
  ProfileGuard& operator=(const ProfileGuard&) = delete;
  cmsHPROFILE get() const { return profile_; }

 private:
  cmsHPROFILE profile_;
};

// True with state->context and state->transform set where the ICC path is
// usable; on false nothing is left allocated.
bool OpenIcc(CmykState* state) {
  char path[kPathChars];
  CopyCmykProfilePath(path, sizeof path);
  ContextGuard context;
  if (context.get() == nullptr) return false;
  ProfileGuard cmyk(cmsOpenProfileFromFileTHR(context.get(), path, "r"));
  if (cmyk.get() == nullptr) return false;
  if (cmsGetColorSpace(cmyk.get()) != cmsSigCmykData) return false;
  ProfileGuard srgb(cmsCreate_sRGBProfileTHR(context.get()));
  if (srgb.get() == nullptr) return false;
  // The transform keeps what it needs of both profiles.
  cmsHTRANSFORM transform = cmsCreateTransformTHR(
      context.get(), cmyk.get(), TYPE_CMYK_8, srgb.get(), TYPE_RGB_8,
      INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOCACHE);
  if (transform == nullptr) return false;
  state->transform = transform;
  state->context = context.release();
  return true;
}

void ConvertByIcc(const CmykState& state, const std::uint8_t* source,
                  std::uint8_t* destination, std::size_t pixels) {
  // Each run of one pixel is converted once, as lcms2's own cache (which
  // the transform lacks, see OpenIcc) would do: flat areas are common and
  // their pixels convert several times faster so.  A chunk's distinct
  // pixels are copied out before any of its output is written, and its
  // output (3 bytes a pixel) ends before its input (4) did, so the rows may
  // also be the same.
  std::uint8_t input[kChunkPixels * 4];
  std::uint8_t output[kChunkPixels * 3];
  std::size_t runs[kChunkPixels];
  std::size_t done = 0;
  while (done < pixels) {
    std::size_t distinct = 0;
    std::size_t end = done;
    while (end < pixels && distinct < kChunkPixels) {
      const std::uint8_t* pixel = source + 4 * end;
      std::size_t length = 1;
      while (end + length < pixels && std::memcmp(pixel + 4 * length, pixel, 4) == 0) ++length;
      std::memcpy(input + 4 * distinct, pixel, 4);
      runs[distinct++] = length;
      end += length;
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(state.transform), input, output,
                   static_cast<cmsUInt32Number>(distinct));
    std::uint8_t* to = destination + 3 * done;
    for (std::size_t i = 0; i < distinct; ++i) {
      for (std::size_t k = 0; k < runs[i]; ++k, to += 3) std::memcpy(to, output + 3 * i, 3);
    }
    done = end;
  }
}

#endif  // QVCLRU_HAVE_LCMS2

}  // namespace

void CopyCmykProfilePath(char* buffer, std::size_t size) {
  if (size == 0) return;
  ProfilePath& shared = GetProfilePath();
  std::lock_guard<std::mutex> lock(shared.mutex);
  std::snprintf(buffer, size, "%s", shared.path);
}

bool SetCmykProfilePath(const char* path) {
  const char* chosen = path != nullptr ? path : QVCLRU_CMYK_PROFILE;
  if (std::strlen(chosen) >= kPathChars) return false;
  ProfilePath& shared = GetProfilePath();
  std::lock_guard<std::mutex> lock(shared.mutex);
  std::strcpy(shared.path, chosen);
  return true;
}

void OpenCmyk(CmykState* state) {
  *state = CmykState{};
#if defined(QVCLRU_HAVE_LCMS2)
  if (OpenIcc(state)) {
    state->method = kCmykIcc;
    return;
  }
#endif
  state->method = kCmykFormula;
}

void CloseCmyk(CmykState* state) {
#if defined(QVCLRU_HAVE_LCMS2)
  if (state->transform != nullptr) {
    cmsDeleteTransform(static_cast<cmsHTRANSFORM>(state->transform));
  }
  if (state->context != nullptr) cmsDeleteContext(static_cast<cmsContext>(state->context));
#endif
  *state = CmykState{};
}

void ConvertCmykRow(const CmykState& state, const std::uint8_t* source,
                    std::uint8_t* destination, std::size_t pixels) {
#if defined(QVCLRU_HAVE_LCMS2)
  if (state.method == kCmykIcc) {
    ConvertByIcc(state, source, destination, pixels);
    return;
  }
#else
  static_cast<void>(state);  // always the formula
#endif
  ConvertByFormula(source, destination, pixels);
}

}  // namespace qvc
