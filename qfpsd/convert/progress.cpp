/*
 * Turns counts and times into short text for the terminal. FormatProgress builds the whole line
 * from the two other formatters and derives the rate and time left from the bytes finished.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>

namespace qfpsd {

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // 1500000 is divided twice and gives "1.5 MB". The unit bound keeps the index inside kUnits, so
  // larger values stay in TB.
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 100) {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

std::string FormatDuration(double seconds) {
  // The negated test also catches NaN, which fails every comparison. The limit is 99999:59:59 in
  // seconds.
  if (!(seconds >= 0) || seconds > 359999999) seconds = 0;  // NaN or absurd
  const auto whole = static_cast<long long>(std::llround(seconds));
  const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
  char text[32];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", m, s);
  }
  return text;
}

std::string FormatProgress(const ProgressCounts& c) {
  std::string line = std::to_string(c.done) + "/" + std::to_string(c.total) + " files, " +
                     FormatBytes(c.bytesDone) + " of " + FormatBytes(c.bytesTotal);
  const double rate = c.seconds > 0 ? static_cast<double>(c.bytesDone) / c.seconds : 0;
  line += ", " + FormatBytes(static_cast<std::uint64_t>(rate)) + "/s, " + FormatDuration(c.seconds);
  if (c.done == 0 || rate <= 0) {
    line += ", ? left";
  } else {
    // Unsigned subtraction would wrap if more bytes were done than the total.
    const std::uint64_t left = c.bytesTotal > c.bytesDone ? c.bytesTotal - c.bytesDone : 0;
    line += ", " + FormatDuration(static_cast<double>(left) / rate) + " left";
  }
  return line;
}

}  // namespace qfpsd
