/*
 * Produces a document's picture either by drawing its layers or by loading its stored composite,
 * and reports which. Render reads the header and the composite flag, draws when asked or when no
 * composite is stored, and falls back on the composite if the document cannot be drawn. Drawn rows
 * come back through KeepRow into TakeRow, which share a Collect with Render and either fill the
 * image or feed a row sink. Rows for a sink need their colour tag and converter set up before
 * drawing (TagDrawingAhead); kept rows are tagged and converted afterwards (TagDrawing).
 */
#include "session/render_session.h"

#include <string>
#include <utility>

#include "Format/header.h"
#include "Render/render.h"
#include "Render/render_layers.h"
#include "colour_profile.h"
#include "document_facts.h"
#include "kernel_file.h"
#include "load_session.h"
#include "qf_kernel.h"
#include "qf_status.h"
#include "utf.h"

namespace qfpsd {
namespace {

// What the row sink keeps and checks.  With `sink` the rows are not kept
// but converted one at a time (to sRGB with `srgb`) and handed on.
struct Collect {
  // Its size, depth and stride must be set before the render starts, as TakeRow computes offsets
  // from them. Its rows stay untouched when there is a sink.
  PngImage* image;
  // Colour samples per pixel without the alpha; a pixel has nc + 1 samples.
  std::uint32_t nc;
  bool sixteen;
  std::vector<SkippedLayer>* skipped;
  // The only row index accepted next, and so also the number of rows accepted so far, which Render
  // reads after the drawing.
  std::uint32_t nextRow = 0;
  std::string fault;
  bool outOfMemory = false;
  PngRowSink* sink = nullptr;
  // Null when the rows go to the sink unconverted. Points at a local of Render that must outlive
  // the drawing.
  const SrgbRowConverter* srgb = nullptr;
  // One row's bytes, sized at row 0 and reused for each row sent to the sink.
  std::vector<std::uint8_t> row;
};

// What the sink returns to stop a render whose rows it cannot accept.
constexpr std::int32_t kStopRender = 0;

// Takes one drawn row: checks its index, prepares the destination at row 0, turns the float
// samples into bytes and, with a sink, converts and passes them on. A refusal leaves its reason in
// `fault`, since the return value alone only stops the render.
std::int32_t TakeRow(Collect* c, std::uint32_t y, const float* pixels) {
  PngImage* image = c->image;
  // Rows must come once each, from the top, without gaps: after row 4 only row 5 passes, and a
  // second row 4 or a row 6 is a fault.
  if (y >= image->height) {
    c->fault = "row " + std::to_string(y) + " is past the image's " +
               std::to_string(image->height) + " rows";
  } else if (y != c->nextRow) {
    c->fault = "row " + std::to_string(y) + " came where row " + std::to_string(c->nextRow) +
               " was expected";
  }
  if (!c->fault.empty()) return kStopRender;
  // The rows are sized only once the module has read the document and
  // found that the file vouches for its canvas: a header alone buys nothing.
  if (c->sink != nullptr && y == 0) {
    // Begin runs once, before the first Row, and may refuse the layout; the check after this block
    // then stops the render with no row counted.
    c->row.resize(image->stride);
    c->fault = c->sink->Begin(*image);
  } else if (y == 0) {
    // Computed in 64 bits and compared with max_size first, so that the cast to size_t below
    // cannot cut the total short.
    const std::uint64_t total = std::uint64_t{image->stride} * image->height;
    if (total > image->rows.max_size()) {
      c->outOfMemory = true;
      return qf::kNoMemory;
    }
    image->rows.resize(static_cast<std::size_t>(total));
  }
  if (!c->fault.empty()) return kStopRender;
  // Counted before the sink sees the row, so a row the sink refuses still counts as handed on and
  // rules out the fallback in Render.
  ++c->nextRow;
  std::uint8_t* out =
      c->sink != nullptr ? c->row.data() : image->rows.data() + std::size_t{y} * image->stride;
  const std::uint32_t samples = (c->nc + 1) * image->width;
  if (c->sixteen) {
    for (std::uint32_t i = 0; i < samples; ++i) {
      const std::uint16_t v = qf::ToSample16(pixels[i]);
      // Most significant byte first, as PNG stores 16-bit samples: 0x1234 becomes 0x12, 0x34.
      out[2 * i] = static_cast<std::uint8_t>(v >> 8);
      out[2 * i + 1] = static_cast<std::uint8_t>(v);
    }
  } else {
    for (std::uint32_t i = 0; i < samples; ++i) out[i] = qf::ToSample8(pixels[i]);
  }
  if (c->sink == nullptr) return qf::kOk;
  // Works in place on the row buffer, so it must come after the samples are stored and before the
  // sink gets them.
  if (c->srgb != nullptr) c->srgb->Convert(out);
  c->fault = c->sink->Row(out);
  return c->fault.empty() ? qf::kOk : kStopRender;
}

// `context` comes back as a bare pointer: it must be the Collect that Render pairs with this
// function, and the same holds for NoteSkip.
std::int32_t KeepRow(void* context, std::uint32_t y, float* pixels) {
  auto* c = static_cast<Collect*>(context);
  // Nothing may unwind into the module.
  try {
    return TakeRow(c, y, pixels);
  } catch (...) {
    c->outOfMemory = true;  // only the rows' allocation can fail
    return qf::kNoMemory;
  }
}

void NoteSkip(void* context, std::uint32_t recordIndex, std::uint32_t reasons, const char16_t* name) {
  auto* c = static_cast<Collect*>(context);
  SkippedLayer s;
  s.recordIndex = static_cast<std::int32_t>(recordIndex);
  s.reasons = reasons;
  s.name = Utf16ToUtf8(name, qf::kRenderNameUnits);
  // The words are made here so that whoever receives the list needs no knowledge of the bits.
  s.why = DescribeSkipReasons(reasons);
  c->skipped->push_back(std::move(s));
}

// `outcome` comes in by value with what Render already learned, such as storesComposite; only
// status and fault are replaced, so a refused drawing leaves no trace in them. A picture that
// loads but cannot be laid out for PNG keeps its good status and gets a fault.
RenderOutcome LoadStored(const std::u16string& path, const PictureOptions& options,
                         PngImage* image, RenderOutcome outcome) {
  DeliveredImage delivered;
  const LoadOutcome load = LoadCompositePicture(path, options, &delivered);
  outcome.status = load.status;
  outcome.fault = load.fault;
  if (!load.ok()) return outcome;
  if (std::string error = ToPngImage(std::move(delivered), image); !error.empty()) {
    outcome.fault = std::move(error);
  }
  return outcome;
}

// The counterpart of LoadStored for a sink: the rows go straight on, and no picture is held here.
RenderOutcome SendStored(const std::u16string& path, const PictureOptions& options,
                         PngRowSink& sink, std::string* layoutError, RenderOutcome outcome) {
  const LoadOutcome load = SendCompositePicture(path, options, sink, layoutError);
  outcome.status = load.status;
  outcome.fault = load.fault;
  return outcome;
}

// The drawing in the delivered layout (16-bit samples most significant
// byte first, as grey-alpha is), for the conversion to sRGB.
DeliveredImage DrawnShape(const PngImage& image) {
  // Describes the layout only; its rows stay empty. Two samples a pixel for grey and alpha, four
  // for RGB and alpha: 16-bit grey gives 2 · 16 = 32 bits per pixel.
  DeliveredImage drawn;
  drawn.width = static_cast<std::int32_t>(image.width);
  drawn.height = static_cast<std::int32_t>(image.height);
  const bool grey = image.color == PngColor::kGreyAlpha;
  drawn.greyAlpha = grey;
  drawn.bitsPerPixel = (grey ? 2 : 4) * image.bitDepth;
  drawn.stride = image.stride;
  return drawn;
}

// TagDrawing for rows not yet drawn: the tag on `image`, and the
// converter its rows go through (set up in *srgb; *convert says whether).
// Returns a fault, or an empty string.
std::string TagDrawingAhead(const std::u16string& path, const PictureOptions& options,
                            PngImage* image, SrgbRowConverter* srgb, bool* convert) {
  *convert = false;
  // Facts that cannot be read are no fault here: the drawing goes on without a tag or conversion.
  const DocumentFacts facts = ReadDocumentFacts(path);
  if (facts.status != qf::kOk) return {};
  image->colour = ColourTagFor(facts);
  if (!options.toSrgb) return {};
  // Without a profile there is nothing to convert from, so the tag stays as it is. A build that
  // cannot convert still reports a fault, as the caller asked for sRGB.
  if (image->colour.iccProfile.empty()) {
    return kConvertsToSrgb ? std::string() : "this build has no lcms2 and cannot convert to sRGB";
  }
  if (std::string fault = srgb->Start(image->colour.iccProfile, true, DrawnShape(*image));
      !fault.empty()) {
    return fault;
  }
  // The document's profile no longer describes the rows once they are converted, so the tag is
  // replaced as a whole. This happens before drawing, so the sink's Begin already sees the final
  // tag.
  image->colour = ColourTag{};
  image->colour.srgb = true;
  *convert = true;
  return {};
}

// A drawing of grey or RGB layers is in the document's colour space: its
// profile goes with it, or it is converted to sRGB.  Returns a fault, or
// an empty string.
std::string TagDrawing(const std::u16string& path, const PictureOptions& options,
                       PngImage* image) {
  const DocumentFacts facts = ReadDocumentFacts(path);
  if (facts.status != qf::kOk) return {};
  image->colour = ColourTagFor(facts);
  if (!options.toSrgb) return {};
  // The drawing in the delivered layout (16-bit samples most significant
  // byte first, as grey-alpha is) for the conversion, and back.
  DeliveredImage drawn;
  drawn.width = static_cast<std::int32_t>(image->width);
  drawn.height = static_cast<std::int32_t>(image->height);
  const bool grey = image->color == PngColor::kGreyAlpha;
  drawn.greyAlpha = grey;
  drawn.bitsPerPixel = (grey ? 2 : 4) * image->bitDepth;
  drawn.stride = image->stride;
  // Moved, not copied, so the picture is in memory once. The rows and the tag are moved back below
  // even when the conversion reports a fault.
  drawn.rows = std::move(image->rows);
  drawn.colour = image->colour;
  std::string fault;
  if (!drawn.colour.iccProfile.empty()) {
    fault = ConvertToSrgb(drawn.colour.iccProfile, true, &drawn);
  } else if (!kConvertsToSrgb) {
    // Called with an empty profile only in a build that cannot convert, so that its answer becomes
    // the fault; elsewhere a drawing without a profile is left as it is.
    fault = ConvertToSrgb({}, true, &drawn);
  }
  image->rows = std::move(drawn.rows);
  image->colour = std::move(drawn.colour);
  return fault;
}

}  // namespace

// Answers from the file alone, without loading or drawing. When the file cannot be opened, neither
// *known nor *stores is written.
std::int32_t ReadStoresComposite(const std::u16string& path, bool* known, bool* stores) {
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  if (!file.IsOpen()) return qf::kCannotOpen;
  return qf::ReadHasRealMergedData(file.fd(), known, stores);
}

namespace {

// RenderDocument, the rows kept in *image or, with `sink`, handed on as
// they are drawn (*image then holds the layout alone).
RenderOutcome Render(const std::u16string& path, bool force, PngImage* image,
                     const PictureOptions& options, PngRowSink* sink, std::string* layoutError) {
  RenderOutcome outcome;
  qf::PsdHeader header{};
  {
    // The enclosing block ends this object's life before the stored composite is loaded through
    // `path` below.
    KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
    if (!file.IsOpen()) {
      outcome.status = qf::kCannotOpen;
      return outcome;
    }
    outcome.status = qf::ReadPsdHeader(file.fd(), &header);
    if (outcome.status == qf::kOk) outcome.status = qf::CheckPsdHeader(header, qf::FormatOf(header));
    bool known = false;
    if (outcome.status == qf::kOk) {
      outcome.status = qf::ReadHasRealMergedData(file.fd(), &known, &outcome.storesComposite);
    }
    if (outcome.status != qf::kOk) return outcome;
    // `force` prefers the layers over a stored composite, but cannot make an undrawable document
    // drawable: that one goes to the stored composite whatever was asked.
    if ((force || !outcome.storesComposite) && qf::IsRenderable(header)) {
      const std::uint32_t nc = qf::RenderColourCount(header);
      const std::uint32_t sampleBytes = qf::RenderSampleBytes(header);
      *image = PngImage{};
      image->width = header.width;
      image->height = header.height;
      image->bitDepth = static_cast<int>(8 * sampleBytes);
      image->color = nc == 3 ? PngColor::kRgba : PngColor::kGreyAlpha;
      // Widened before multiplying. A 16-bit RGB row 100 pixels wide takes 100 · 4 · 2 = 800
      // bytes.
      image->stride = static_cast<std::size_t>(header.width) * (nc + 1) * sampleBytes;
      Collect collect{image, nc, sampleBytes == 2, &outcome.skipped};
      // Declared outside the branch because `collect` keeps a pointer to it throughout the
      // drawing.
      SrgbRowConverter srgb;
      if (sink != nullptr) {
        bool convert = false;
        // Has to run before the render: the sink receives the layout at row 0, and its colour tag
        // must be settled by then.
        outcome.fault = TagDrawingAhead(path, options, image, &srgb, &convert);
        if (!outcome.fault.empty()) return outcome;
        collect.sink = sink;
        if (convert) collect.srgb = &srgb;
      }
      const qf::RenderRowSink rows{&collect, KeepRow};
      const qf::RenderSkipSink skips{&collect, NoteSkip};
      outcome.status = qf::RenderDocument(file.fd(), header, rows, &skips, path.c_str());
      // The host's own findings go before the render's status: a render stopped by TakeRow ends
      // with a status that does not tell why. Memory comes first, as it is a status and has no
      // fault text.
      if (collect.outOfMemory) {
        outcome.status = qf::kNoMemory;
      } else if (!collect.fault.empty()) {
        outcome.fault = std::move(collect.fault);
      } else if (outcome.status == qf::kOk && collect.nextRow != header.height) {
        // A success must have delivered each row; 90 rows of 100 would otherwise pass for a whole
        // picture.
        outcome.fault = "the render succeeded after " + std::to_string(collect.nextRow) + " of " +
                        std::to_string(header.height) + " rows";
      }
      // Rows handed on cannot be taken back: the stored composite is no
      // longer a way out.
      const bool handedOn = sink != nullptr && collect.nextRow > 0;
      // The fallback is taken only for kBadLayerRequest, with no fault and no row passed to a
      // sink. Rows merely kept in the image do not prevent it.
      if (outcome.status != qf::kBadLayerRequest || !outcome.fault.empty() || handedOn) {
        outcome.fromLayers = outcome.ok();
        if (sink != nullptr) return outcome;
        // Only the rows delivered hold pixels.
        image->rows.resize(image->stride * collect.nextRow);
        // Conversion works on the finished picture, so it waits for a successful render.
        // fromLayers is already set and stays true even if the tagging reports a fault.
        if (outcome.fromLayers) outcome.fault = TagDrawing(path, options, image);
        return outcome;
      }
      // These notes describe a drawing that is not used, and must not be reported with the stored
      // composite.
      outcome.skipped.clear();
    }
  }
  // Reached when the layers were not to be drawn, or could not be and nothing had been handed on.
  if (sink != nullptr) return SendStored(path, options, *sink, layoutError, std::move(outcome));
  return LoadStored(path, options, image, std::move(outcome));
}

}  // namespace

// A null sink makes Render keep the rows; layoutError is passed on only on the sink's path, so it
// may be null here.
RenderOutcome RenderDocument(const std::u16string& path, bool force, PngImage* image,
                             const PictureOptions& options) {
  return Render(path, force, image, options, nullptr, nullptr);
}

RenderOutcome RenderDocumentRows(const std::u16string& path, bool force, PngRowSink& sink,
                                 const PictureOptions& options, std::string* layoutError) {
  // Cleared first because drawing from the layers never writes it, and an old message would
  // otherwise survive.
  layoutError->clear();
  // Holds size, format and colour tag for the sink, and lives only until this call returns.
  PngImage layout;
  return Render(path, force, &layout, options, &sink, layoutError);
}

// Joins the words of the set bits in the order of the table, not of the bit values. No bits give
// an empty string, and a bit without an entry adds nothing, so a new reason needs a line here to
// be seen.
std::string DescribeSkipReasons(std::uint32_t reasons) {
  static constexpr struct {
    std::uint32_t bit;
    const char* words;
  } kWords[] = {
      {qf::kSkipAdjustment, "adjustment of a kind or form not drawn"},
      {qf::kSkipEffects, "layer effects not drawn"},
      {qf::kSkipVectorMask, "vector mask not applied"},
      {qf::kSkipNoPixels, "no pixel data, not drawn"},
      {qf::kSkipUnknownMode, "unknown blend mode, drawn as normal"},
      {qf::kSkipCompression, "channel compression not supported, not drawn"},
      {qf::kSkipMaskFeather, "mask feather not applied"},
      {qf::kSkipBlendIf, "blend-if ranges not applied"},
      {qf::kSkipKnockout, "knockout not applied"},
      {qf::kSkipBlendOptions, "blending options not applied"},
      {qf::kSkipFillMode, "fill opacity drawn as opacity"},
      {qf::kSkipDissolve, "dissolve pattern differs from Photoshop's"},
      {qf::kSkipColourMode, "blend mode drawn on the document's samples as if RGB"},
      {qf::kSkipApproximate, "adjustment drawn by an approximation of Photoshop's formula"},
      {qf::kSkipEffectPart, "some layer effects not drawn"},
      {qf::kSkipFxBevel, "bevel and emboss (chisel, outer or stroke) not drawn"},
      {qf::kSkipFxPattern, "pattern overlay or pattern stroke not drawn"},
      {qf::kSkipFxContour, "effect contour not drawn as given"},
      {qf::kSkipFxOther, "effect noise, colour form or part not drawn"},
      {qf::kSkipFxGroup, "effects on a group not drawn"},
      {qf::kSkipFxDither, "gradient dither not reproduced"},
      {qf::kSkipFxClipped, "effects of a clipped layer drawn from its own shape"},
      {qf::kSkipArtboard, "artboard background colour not converted to the document's mode"},
      {qf::kSkipFillApproximate,
       "group fill opacity drawn by an approximation of Photoshop's rule"},
  };
  std::string text;
  for (const auto& w : kWords) {
    if ((reasons & w.bit) == 0) continue;
    // The separator goes before each phrase but the first, so effects plus blend-if give "layer
    // effects not drawn, blend-if ranges not applied".
    if (!text.empty()) text += ", ";
    text += w.words;
  }
  return text;
}

}  // namespace qfpsd
