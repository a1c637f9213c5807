// Source tags that go with every kernel allocation, one per source group.
// The groups are the kernel's, not the folders': what Format/ allocates
// for the composite and channel loads carries the psd group's tag.
#pragma once

namespace qf {

inline constexpr const char kTagPsd[] = ".\\Common\\psd";
inline constexpr const char kTagLayer[] = ".\\Common\\Layer";
inline constexpr const char kTagChannel[] = ".\\Common\\Channel";

}  // namespace qf
