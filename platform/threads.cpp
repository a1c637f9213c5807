// Threads, a lock and a condition over POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform_internal.h"
#include "qf_platform.h"

namespace {

struct Thread {
  pthread_t id;
  PlatformThreadBody body;
  void* argument;
};

struct Signal {
  pthread_mutex_t mutex;
  pthread_cond_t condition;
};

void* RunThread(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->body(thread->argument);
  return nullptr;
}

}  // namespace

extern "C" {

QFPLATFORM_API void* QF_CALL PlatformThreadStart(PlatformThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  auto* thread = new (std::nothrow) Thread{pthread_t{}, body, argument};
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->id, nullptr, RunThread, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

QFPLATFORM_API void QF_CALL PlatformThreadJoin(void* handle) {
  if (handle == nullptr) return;
  auto* thread = static_cast<Thread*>(handle);
  pthread_join(thread->id, nullptr);
  delete thread;
}

QFPLATFORM_API std::int32_t QF_CALL PlatformThreadSetting() {
  return qfp::ParseThreadSetting(std::getenv("QFPSD_LOAD_THREADS"));
}

QFPLATFORM_API std::int32_t QF_CALL PlatformProcessorCount() {
#if defined(CPU_COUNT)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::int32_t>(n) : 1;
}

QFPLATFORM_API void* QF_CALL PlatformSignalCreate() {
  auto* signal = new (std::nothrow) Signal;
  if (signal == nullptr) return nullptr;
  if (pthread_mutex_init(&signal->mutex, nullptr) != 0) {
    delete signal;
    return nullptr;
  }
  if (pthread_cond_init(&signal->condition, nullptr) != 0) {
    pthread_mutex_destroy(&signal->mutex);
    delete signal;
    return nullptr;
  }
  return signal;
}

QFPLATFORM_API void QF_CALL PlatformSignalFree(void* handle) {
  if (handle == nullptr) return;
  auto* signal = static_cast<Signal*>(handle);
  pthread_cond_destroy(&signal->condition);
  pthread_mutex_destroy(&signal->mutex);
  delete signal;
}

QFPLATFORM_API void QF_CALL PlatformSignalLock(void* handle) {
  pthread_mutex_lock(&static_cast<Signal*>(handle)->mutex);
}

QFPLATFORM_API void QF_CALL PlatformSignalUnlock(void* handle) {
  pthread_mutex_unlock(&static_cast<Signal*>(handle)->mutex);
}

QFPLATFORM_API void QF_CALL PlatformSignalWait(void* handle) {
  auto* signal = static_cast<Signal*>(handle);
  pthread_cond_wait(&signal->condition, &signal->mutex);
}

QFPLATFORM_API void QF_CALL PlatformSignalWakeAll(void* handle) {
  pthread_cond_broadcast(&static_cast<Signal*>(handle)->condition);
}

}  // extern "C"
