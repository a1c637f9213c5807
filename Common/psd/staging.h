// Staging a source that does not lie on a fixed disk.  Loading reads the
// source many times, seeking back and forth, which is slow on removable and
// network media; such a source is first copied to a temporary file in the
// system's temporary directory and the copy is decoded.  The load driver
// decides, deletes the copy when the load ends, and calls these.
#pragma once

#include <cstdint>

namespace qf {

// Units of a path buffer, terminator included.
constexpr int kPathUnits = 260;

// Answers of QueryDriveMedia.
constexpr std::int32_t kDriveFixed = 12;
constexpr std::int32_t kDriveOther = 11;
constexpr std::int32_t kDriveUnknown = -7;

// The kind of media `path` lies on: kDriveFixed, kDriveOther (removable,
// network) or kDriveUnknown when it cannot be queried.
std::int32_t QueryDriveMedia(const char16_t* path);

// 1 when `path` begins (after leading blanks) with two backslashes, the form
// of a network share (\\server\share); 0 otherwise.  Null is 0.
std::int32_t IsUncPath(const char16_t* path);

// Copies the file named in `pathBuffer` (kPathUnits units) to a new
// temporary file, whose name then replaces it in `pathBuffer`; *fd is the
// copy, open for reading and writing and positioned at its end.  Returns 1,
// kCannotOpen when the source cannot be opened, or 0 on any other failure,
// where nothing stays open.  *named tells whether a temporary file was
// created (its name is then in `pathBuffer`): the caller deletes it with
// DeleteStagedFile, after a failure as after the load.  The source itself is
// never changed.
std::int32_t StageToTempFile(char16_t* pathBuffer, std::int32_t* fd, bool* named);

// Deletes a temporary file made by StageToTempFile.  1, or 0 on failure.
std::int32_t DeleteStagedFile(const char16_t* path);

}  // namespace qf
