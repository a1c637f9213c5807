// What a saved SaveCase must look like: the layers as the module takes
// them, the document's bytes, and what fltInfo and fltLoad give back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "roundtrip_case.h"
#include "roundtrip_save.h"

namespace qfrt {

// The layers with the attributes the module writes for them: the host's
// records, or the defaults it makes when the host gives none.
std::vector<LayerCase> LayersAsSaved(const SaveCase& c);
// Whether a successful save of `c` writes its layers: the request's count
// decides, and with none the list is not looked at.
bool SavesLayers(const SaveCase& c);

// The document's channels, each height × row length bytes, top row first:
// channel c is byte c of each delivered pixel; 1-bit rows are flipped when
// the palette does not start with white.
std::vector<Bytes> ExpectedPlanes(const SaveCase& c);
std::size_t RowLength(const SaveCase& c);

// The name a layer is saved with, as UTF-16 (the "luni" block, and what a
// load gives back) and as the 8-bit text of its record.
std::u16string ExpectedUnicodeName(const LayerCase& l, std::size_t index);
std::string ExpectedTextName(const std::u16string& units);

// The layer's pixels as a 32-bit load gives them: red, green, blue and
// the transparency, width × height, top row first.
Bytes ExpectedLayerRgba(const LayerCase& l);

// Each returns an empty string or the first difference.
// The request after a successful save (flags, default records taken back).
std::string CheckSavedRequest(const SaveCase& c, const SaveResult& saved);
// The file's layout, field by field: header, palette, resolution, the
// layer records with their names, the channel lengths and row counts.
std::string CheckDocumentBytes(const SaveCase& c, const Bytes& file);
// fltInfo, then fltLoad of the composite, of every channel and of every
// layer a host can ask for.
std::string CheckDocumentLoads(const SaveCase& c, const std::u16string& path);

}  // namespace qfrt
