// Worker threads that fill bands of rows in turn while the calling thread
// takes the bands in order, as the host wants its rows.  Band b belongs to
// worker b % workers, which holds one band at a time: it fills its next
// band only once the caller has released the one before, so memory is a
// band per worker whatever the image's height.  A worker whose band fails
// stops there, and the caller meets the failure at that band, after every
// row before it: the same rows and status as one thread gives, as long as
// each band's rows do not depend on which thread made them.
//
// What a worker needs (its own file descriptor, buffers, decoder state) is
// the caller's to prepare before Start, so that everything that can fail
// for want of resources fails before a row has reached anyone, and the
// caller can then do the work on its own thread instead.
#pragma once

#include <cstdint>

namespace qf {

// What filling band `band` on worker `worker` gave: the rows made, from the
// band's first, and the status that stopped the rest (1 when none did).
struct BandResult {
  std::uint32_t good;
  std::int32_t status;
};

struct BandWork {
  void* context;
  BandResult (*fill)(void* context, std::uint32_t worker, std::uint32_t band);
};

// How many workers a job would use: QFPSD_LOAD_THREADS when set, else none
// below `worthThreads` units of `work`, and above it the processors there
// are less the caller's (it delivers while they work), at most `most`.
// `*pooled` tells whether they are to be taken from the process's pool:
// a count that was set is taken as given.
std::uint32_t BandThreadCount(std::uint64_t work, std::uint64_t worthThreads, std::uint32_t most,
                              bool* pooled);

class BandCrew {
 public:
  BandCrew() = default;
  BandCrew(const BandCrew&) = delete;
  BandCrew& operator=(const BandCrew&) = delete;
  // Stops and joins every worker, and gives pooled threads back.
  ~BandCrew();

  // Gets ready for up to `wanted` workers, taken from the process's pool
  // when `pooled` (fewer may be granted).  False when fewer than two are to
  // be had: the caller then works alone.
  bool Reserve(std::uint32_t wanted, bool pooled);
  std::uint32_t workers() const { return count_; }

  // Starts the workers on `bands` bands.  False when a thread is refused;
  // the crew is then stopped, no band has been taken, and the caller works
  // alone.
  bool Start(const BandWork& work, std::uint32_t bands);

  // Waits until band `band` (taken in order, each once) is filled.  Its rows
  // are in the state of worker band % workers() until Release.
  BandResult Take(std::uint32_t band);
  // Hands the band's worker back its rows, for its next band.
  void Release(std::uint32_t band);

  // One worker's thread and hand-over (band_crew.cpp).
  struct Lane;

 private:
  void Stop();

  Lane* lanes_ = nullptr;
  std::uint32_t count_ = 0;
  bool pooled_ = false;
};

}  // namespace qf
