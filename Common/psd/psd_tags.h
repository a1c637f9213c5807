// Source tags that go with every kernel allocation, one per source group.
#pragma once

namespace qf {

inline constexpr const char kTagPsd[] = ".\\Common\\psd";
inline constexpr const char kTagLayer[] = ".\\Common\\Layer";
inline constexpr const char kTagChannel[] = ".\\Common\\Channel";

}  // namespace qf
