// Fuzz target: arbitrary bytes as a whole PSD file (no request byte), read
// through the host library as the tool reads it: the description, the
// composite as a picture (the white matte removed, as stored, converted to
// sRGB), the first and last layers with their masks, the drawing from the
// layers, the PNG form of each and the viewer's layer records.  The
// host sizes its outputs itself, so a size it takes from the file on trust
// shows as an allocation past the fuzzer's malloc limit.
#include <cstdint>
#include <string>

#include "composite_picture.h"
#include "document_info.h"
#include "fuzz_support.h"
#include "layer_records.h"
#include "load_session.h"
#include "png_layout.h"
#include "qvkrnu_testing.h"
#include "render_session.h"

namespace {

// Reads what the host kept, so that a row it did not fill shows under the
// sanitizers' eyes.
std::uint32_t Sum(const qfpsd::ImageBytes& rows) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : rows) sum += b;
  return sum;
}

void TakeAsPng(qfpsd::DeliveredImage&& delivered, std::uint32_t* sum) {
  qfpsd::PngImage png;
  if (qfpsd::ToPngImage(std::move(delivered), &png).empty()) *sum += Sum(png.rows);
}

void ReadLayers(const std::u16string& path, std::uint32_t* sum) {
  std::int32_t count = 0;
  if (qfpsd::CountLayers(path, &count) != 1 || count <= 0) return;
  for (const std::int32_t index : {0, count - 1}) {
    qfpsd::DeliveredImage image;
    qfpsd::DeliveredLayer layer;
    const qfpsd::LoadOutcome outcome = qfpsd::LoadLayer(path, index, true, true, &image, &layer);
    if (!outcome.ok()) continue;
    *sum += Sum(layer.mask.rows);
    TakeAsPng(std::move(image), sum);
    if (count == 1) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qffuzz::WriteScratch(data, size)) return 0;
  const std::string& file = qffuzz::ScratchPath();
  const std::u16string path(file.begin(), file.end());
  KernelMemoryStats before{};
  KernelGetMemoryStats(&before);
  std::uint32_t sum = 0;

  qfpsd::InfoQuery query;
  query.layer = 0;
  query.channel = 0;
  sum += static_cast<std::uint32_t>(qfpsd::DescribeDocument(path, query).fields.size());

  // The composite as every host takes it (without the white matte, with
  // the document's profile), as stored, and converted to sRGB.
  for (const qfpsd::PictureOptions options :
       {qfpsd::PictureOptions{}, qfpsd::PictureOptions{true, false},
        qfpsd::PictureOptions{false, true}}) {
    qfpsd::DeliveredImage composite;
    if (qfpsd::LoadCompositePicture(path, options, &composite).ok()) {
      TakeAsPng(std::move(composite), &sum);
    }
  }
  ReadLayers(path, &sum);

  qfpsd::PngImage drawn;
  if (qfpsd::RenderDocument(path, true, &drawn, qfpsd::PictureOptions{false, true}).ok()) {
    sum += Sum(drawn.rows);
  }

  const qfpsd::LayerRecordList records = qfpsd::ReadLayerRecords(file);
  sum += static_cast<std::uint32_t>(records.records.size());

  qffuzz::CheckNothingLive(before);
  // Keeps the sums from being optimised away.
  volatile std::uint32_t sink = sum;
  (void)sink;
  return 0;
}
