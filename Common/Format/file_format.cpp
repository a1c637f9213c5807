#include "Format/file_format.h"

namespace qf {

bool HasWideBlockLength(const std::uint8_t* key) {
  static constexpr char kKeys[][5] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                      "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const char* k : kKeys) {
    if (key[0] == k[0] && key[1] == k[1] && key[2] == k[2] && key[3] == k[3]) return true;
  }
  return false;
}

}  // namespace qf
