#include "Format/band_crew.h"

#include <atomic>
#include <new>

#include "Format/lane_wait.h"
#include "qf_platform.h"

namespace qf {

struct BandCrew::Lane {
  BandWork work{};
  std::uint32_t index = 0;
  std::uint32_t workers = 0;
  std::uint32_t bands = 0;
  void* thread = nullptr;
  // The hand-over of the lane's band: `filled` while it holds one the
  // caller has yet to take.  Each side spins a little before it sleeps on
  // the lane's own signal, saying so in its `sleeping` flag, so that the
  // other side makes a system call only to wake a thread that really
  // sleeps.
  void* signal = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> filled{false};
  std::atomic<bool> laneSleeping{false};
  std::atomic<bool> callerSleeping{false};
  BandResult result{0, 1};
};

namespace {

using Lane = BandCrew::Lane;

void QF_CALL RunLane(void* argument) {
  Lane& lane = *static_cast<Lane*>(argument);
  for (std::uint32_t b = lane.index; b < lane.bands; b += lane.workers) {
    Await(lane, lane.laneSleeping, kLaneSpins,
          [&lane] { return !lane.filled.load() || lane.stop.load(); });
    if (lane.stop.load()) return;
    const BandResult result = lane.work.fill(lane.work.context, lane.index, b);
    lane.result = result;
    lane.filled.store(true);
    Wake(lane, lane.callerSleeping);
    if (result.status != 1) return;  // the rows after it are never taken
  }
}

constexpr std::uint32_t kMostWorkers = 64;

}  // namespace

std::uint32_t BandThreadCount(std::uint64_t work, std::uint64_t worthThreads, std::uint32_t most,
                              bool* pooled) {
  const std::int32_t setting = PlatformThreadSetting();
  *pooled = setting == 0;
  if (setting > 0) return static_cast<std::uint32_t>(setting);
  if (work < worthThreads) return 0;
  const std::int32_t processors = PlatformProcessorCount();
  const std::uint32_t spare = processors > 1 ? static_cast<std::uint32_t>(processors - 1) : 0;
  return spare < most ? spare : most;
}

BandCrew::~BandCrew() {
  Stop();
  if (lanes_ != nullptr) {
    for (std::uint32_t i = 0; i < count_; ++i) PlatformSignalFree(lanes_[i].signal);
  }
  delete[] lanes_;
  if (pooled_) PlatformThreadsGive(static_cast<std::int32_t>(count_));
}

bool BandCrew::Reserve(std::uint32_t wanted, bool pooled) {
  if (lanes_ != nullptr || wanted < 2) return false;
  if (wanted > kMostWorkers) wanted = kMostWorkers;
  if (pooled) {
    // Loads running side by side share the processors.
    const std::int32_t granted = PlatformThreadsTake(static_cast<std::int32_t>(wanted));
    if (granted < 2) {
      PlatformThreadsGive(granted);
      return false;
    }
    wanted = static_cast<std::uint32_t>(granted);
  }
  pooled_ = pooled;
  count_ = wanted;
  lanes_ = new (std::nothrow) Lane[count_];
  if (lanes_ == nullptr) return false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    lanes_[i].signal = PlatformSignalCreate();
    if (lanes_[i].signal == nullptr) return false;
  }
  return true;
}

bool BandCrew::Start(const BandWork& work, std::uint32_t bands) {
  if (lanes_ == nullptr) return false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    Lane& lane = lanes_[i];
    lane.work = work;
    lane.index = i;
    lane.workers = count_;
    lane.bands = bands;
  }
  for (std::uint32_t i = 0; i < count_; ++i) {
    lanes_[i].thread = PlatformThreadStart(RunLane, &lanes_[i]);
    if (lanes_[i].thread == nullptr) {
      Stop();
      return false;
    }
  }
  return true;
}

BandResult BandCrew::Take(std::uint32_t band) {
  Lane& lane = lanes_[band % count_];
  Await(lane, lane.callerSleeping, kCallerSpins, [&lane] { return lane.filled.load(); });
  return lane.result;
}

void BandCrew::Release(std::uint32_t band) {
  Lane& lane = lanes_[band % count_];
  lane.filled.store(false);
  Wake(lane, lane.laneSleeping);
}

void BandCrew::Stop() {
  if (lanes_ == nullptr) return;
  for (std::uint32_t i = 0; i < count_; ++i) {
    Lane& lane = lanes_[i];
    if (lane.thread == nullptr) continue;
    lane.stop.store(true);
    // Woken whether or not it says it sleeps: it may be on its way to.
    PlatformSignalLock(lane.signal);
    PlatformSignalWakeAll(lane.signal);
    PlatformSignalUnlock(lane.signal);
    PlatformThreadJoin(lane.thread);
    lane.thread = nullptr;
  }
}

}  // namespace qf
