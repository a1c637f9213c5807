// Memory for the rows of a large load.  A 6000 x 4000 RGB composite is
// 69 MiB of rows, fresh from the system for each load; faulting it in page
// by page on the thread that takes the rows costs as much as decoding them.
// On Linux the host asks for transparent huge pages on such a block (as
// numpy does for its arrays) and faults it in on other threads while the
// module opens the document, ahead of the rows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace qfpsd {

// Faults in `bytes` bytes at `data` on other threads, a chunk at a time
// from the start.  Nothing is touched before Start; WaitFor returns once a
// range may be written, helping with the chunks itself while it waits.
// The block's contents are undefined.  Does nothing for small blocks, or
// where the system offers no threads.
class RowPrefault {
 public:
  RowPrefault(void* data, std::size_t bytes);
  RowPrefault(const RowPrefault&) = delete;
  RowPrefault& operator=(const RowPrefault&) = delete;
  ~RowPrefault() { Wait(); }

  // Starts the threads; later calls do nothing.
  void Start();
  // Returns once [offset, offset + length) is faulted in.
  void WaitFor(std::size_t offset, std::size_t length);
  // Waits for the threads to finish.
  void Wait();

 private:
  // Claims the next chunk not yet taken and touches it; false when none is
  // left.
  bool TouchNext();

  std::uint8_t* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t page_ = 0;
  std::size_t chunks_ = 0;  // 0: nothing to do
  std::size_t threads_ = 0;
  bool started_ = false;
  std::atomic<std::size_t> next_{0};
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::vector<std::thread> crew_;
};

// Asks for transparent huge pages on a large block (as RowPrefault does)
// without touching it: for memory the module writes itself, where threads
// faulting it in would race with its rows.
void AdviseRowMemory(void* data, std::size_t bytes);

// Copies one delivered row into the image: for long rows with streaming
// stores, which do not first fetch the destination's lines into the cache,
// since nothing reads them again during the load.
void CopyRowIntoImage(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes);

}  // namespace qfpsd
