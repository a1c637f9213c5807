// The round-trip property of fuzz_roundtrip over fixed seeds, so that every
// build (32-bit, sanitizers and Windows included) checks it without
// libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "roundtrip_case.h"
#include "roundtrip_check.h"
#include "test_files.h"

namespace {

constexpr std::uint32_t kSeeds = 300;

// Seed n: a few hundred bytes from a generator, lengths from 0 up, so that
// both the input's own bytes and the decoder's continuation are exercised.
std::vector<std::uint8_t> SeedInput(std::uint32_t n) {
  std::vector<std::uint8_t> bytes(n * 7 % 500);
  std::uint32_t state = 0x9e3779b9u ^ (n * 0x85ebca6bu);
  for (std::uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<std::uint8_t>(state >> 11);
  }
  return bytes;
}

class RoundTripSeeds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qft::UniqueTempPath(".roundtrip");
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(RoundTripSeeds, EverySeedSavesAndReadsBackAsWritten) {
  for (std::uint32_t n = 0; n < kSeeds; ++n) {
    const std::vector<std::uint8_t> input = SeedInput(n);
    EXPECT_EQ(qfrt::CheckRoundTrip(input.data(), input.size(), dir_), "") << "seed " << n;
  }
}

// The seeds stay worth running: between them they reach every depth, layers
// with masks and long names, refusals and injected faults.
TEST_F(RoundTripSeeds, SeedsReachEveryKindOfRequest) {
  std::uint32_t depths[33] = {};
  std::uint32_t masked = 0, longNames = 0, faults = 0, callbackFaults = 0, oddWidths = 0;
  for (std::uint32_t n = 0; n < kSeeds; ++n) {
    const std::vector<std::uint8_t> input = SeedInput(n);
    const qfrt::SaveCase c = qfrt::DecodeSaveCase(input.data(), input.size());
    ++depths[c.bits];
    oddWidths += c.width % 8 != 0;
    faults += c.fault.active && !c.fault.inCallback;
    callbackFaults += c.fault.active && c.fault.inCallback;
    for (const qfrt::LayerCase& l : c.layers) {
      masked += l.mask == qfrt::MaskKind::kPlane;
      longNames += l.name.size() > 255;
    }
  }
  for (int bits : {1, 8, 24, 32}) EXPECT_GT(depths[bits], 10u) << bits;
  EXPECT_GT(masked, 10u);
  EXPECT_GT(longNames, 5u);
  EXPECT_GT(faults, 50u);
  EXPECT_GT(callbackFaults, 10u);
  EXPECT_GT(oddWidths, 100u);
}

}  // namespace
