// Memory for the rows of a large load.  A 6000 x 4000 RGB composite is
// 69 MiB of rows, fresh from the system for each load; faulting it in page
// by page on the thread that takes the rows costs as much as decoding them.
// On Linux the host asks for transparent huge pages on such a block (as
// numpy does for its arrays) and faults it in on other threads while the
// module opens the document, before the first row arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace qfpsd {

// Faults in `bytes` bytes at `data` on other threads; Wait (or the
// destructor) returns when they are done, after which the block may be
// written.  Its contents are undefined.  Does nothing for small blocks, or
// where the system offers no threads.
class RowPrefault {
 public:
  RowPrefault(void* data, std::size_t bytes);
  RowPrefault(const RowPrefault&) = delete;
  RowPrefault& operator=(const RowPrefault&) = delete;
  ~RowPrefault() { Wait(); }

  void Wait();

 private:
  std::vector<std::thread> crew_;
};

// Copies one delivered row into the image: for long rows with streaming
// stores, which do not first fetch the destination's lines into the cache,
// since nothing reads them again during the load.
void CopyRowIntoImage(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes);

}  // namespace qfpsd
