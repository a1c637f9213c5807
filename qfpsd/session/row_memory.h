// Memory for the rows of a large load.  A 6000 x 4000 RGB composite is
// 69 MiB of rows, fresh from the system for each load; faulting it in at
// 4 KiB a page costs more than the decoding.  On Linux the host asks for
// transparent huge pages on such a block (as numpy does for its arrays).
#pragma once

#include <cstddef>

namespace qfpsd {

// A hint only: does nothing for small blocks, or where the system has no
// such pages.
void AdviseLargeRows(void* data, std::size_t bytes);

}  // namespace qfpsd
