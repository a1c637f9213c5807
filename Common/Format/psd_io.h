// The one bounds-checked big-endian reader of the module.
//
// File fields are read through the kernel with an exact length: a read that
// returns fewer bytes is kShortRead, never zeros.  Fields inside a buffer
// already read (a name block, a header) go through ByteReader, which refuses
// to step past its end and can be confined to a length-prefixed part so that
// one record never reads into its neighbour.
#pragma once

#include <cstdint>

#include "Format/file_format.h"

namespace qf {

// --- Fields of the open file ---------------------------------------------
// Each returns 1 or kShortRead (-7); the value is written only on success.
// A read of 0 bytes asks nothing of the kernel.
std::int32_t ReadExact(std::int32_t fd, void* buffer, std::uint32_t n);
std::int32_t ReadU8(std::int32_t fd, std::uint8_t* value);
std::int32_t ReadBeU16(std::int32_t fd, std::uint16_t* value);
std::int32_t ReadBeI16(std::int32_t fd, std::int16_t* value);
std::int32_t ReadBeU32(std::int32_t fd, std::uint32_t* value);
std::int32_t ReadBeI32(std::int32_t fd, std::int32_t* value);

// Positions up to INT32_MAX go through the kernel's FileSeek, those past
// it (a large document's) through FileSeek64, which reaches them only
// within the file and where the kernel's files have 64-bit offsets: a
// negative target, and any the kernel does not reach, is kSeekFailed, so
// nothing is ever read from a wrapped offset.  SeekBy asks the kernel for
// the position first (two kernel seeks; none for a delta of 0); in a PSD
// it steps at most INT32_MAX either way, as its readers always have, in a
// large document (whose sections may pass 2 GiB: format's ReachesPosition)
// any distance whose target is a position.  Tell fails past INT32_MAX;
// Tell64 does not; TellWithin fails past where a reader of the format
// follows the file's sections (ReachesPosition).
std::int32_t SeekTo(std::int32_t fd, std::int64_t offset);
// For a writer that places bytes ahead of what it has written (rows before
// their count table): past 2 GiB the kernel seeks only within the file, so
// a target past its end is reached by writing zeros up to it (the writer
// fills them in later).  At most 2 GiB: SeekTo.  1, kSeekFailed or
// kShortWrite.
std::int32_t SeekToWrite(std::int32_t fd, std::int64_t offset);
std::int32_t SeekBy(std::int32_t fd, std::int64_t delta, const FileFormat& format = kPsdFormat);
std::int32_t Tell(std::int32_t fd, std::int32_t* position);
std::int32_t Tell64(std::int32_t fd, std::int64_t* position);
std::int32_t TellWithin(std::int32_t fd, const FileFormat& format, std::int64_t* position);

// --- Fields of a buffer in memory -----------------------------------------
struct ByteReader {
  const std::uint8_t* data;
  std::uint32_t size;
  std::uint32_t pos;
};

inline ByteReader MakeByteReader(const std::uint8_t* data, std::uint32_t size) {
  return ByteReader{data, size, 0};
}
inline std::uint32_t Remaining(const ByteReader& r) { return r.size - r.pos; }

// Each returns false, and leaves the reader unchanged, when the field does
// not lie wholly within the reader.
bool TakeU8(ByteReader& r, std::uint8_t* value);
bool TakeBeU16(ByteReader& r, std::uint16_t* value);
bool TakeBeI16(ByteReader& r, std::int16_t* value);
bool TakeBeU32(ByteReader& r, std::uint32_t* value);
bool TakeBeI32(ByteReader& r, std::int32_t* value);
bool TakeBytes(ByteReader& r, const std::uint8_t** bytes, std::uint32_t n);
bool SkipBytes(ByteReader& r, std::uint32_t n);
// Confines the next `length` bytes into *part and steps past them.
bool TakePart(ByteReader& r, std::uint32_t length, ByteReader* part);

// --- Unchecked helpers for buffers the caller sized --------------------------
inline std::uint16_t LoadBe16NoBoundsCheck(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t LoadBe32NoBoundsCheck(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) |
         (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
inline void StoreBe16NoBoundsCheck(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void StoreBe32NoBoundsCheck(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
// A length field of `width` (4 or 8) bytes; the caller has checked that v
// fits it.
inline void StoreLengthField(std::uint8_t* p, std::uint64_t v, std::uint32_t width) {
  for (std::uint32_t i = 0; i < width; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  }
}

}  // namespace qf
