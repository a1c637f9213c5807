// The source tag of every kernel allocation of the renderer.
#pragma once

namespace qf {

inline constexpr const char kTagRender[] = ".\\Common\\Render";

}  // namespace qf
