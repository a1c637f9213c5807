// Threads, a lock and a condition: CreateThread, a slim reader/writer lock
// and a condition variable.
#include <cstdlib>
#include <new>

#include "platform_internal.h"
#include "qf_platform.h"
#include "win32_internal.h"

namespace {

struct Thread {
  HANDLE handle;
  PlatformThreadBody body;
  void* argument;
};

struct Signal {
  SRWLOCK lock;
  CONDITION_VARIABLE condition;
};

// A new thread's stack is only 4-byte aligned on 32-bit Windows, while the
// code it runs keeps SSE values on the stack as if it were 16: realign it
// once, on the way in.
#if defined(__i386__) && defined(__GNUC__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI RunThread(LPVOID self) {
  auto* thread = static_cast<Thread*>(self);
  thread->body(thread->argument);
  return 0;
}

}  // namespace

extern "C" {

QFPLATFORM_API void* QF_CALL PlatformThreadStart(PlatformThreadBody body, void* argument) {
  if (body == nullptr) return nullptr;
  auto* thread = new (std::nothrow) Thread{nullptr, body, argument};
  if (thread == nullptr) return nullptr;
  thread->handle = CreateThread(nullptr, 0, RunThread, thread, 0, nullptr);
  if (thread->handle == nullptr) {
    delete thread;
    return nullptr;
  }
  return thread;
}

QFPLATFORM_API void QF_CALL PlatformThreadJoin(void* handle) {
  if (handle == nullptr) return;
  auto* thread = static_cast<Thread*>(handle);
  WaitForSingleObject(thread->handle, INFINITE);
  CloseHandle(thread->handle);
  delete thread;
}

QFPLATFORM_API std::int32_t QF_CALL PlatformThreadSetting() {
  char value[16] = {};
  const DWORD n = GetEnvironmentVariableA("QFPSD_LOAD_THREADS", value, sizeof value);
  if (n == 0 || n >= sizeof value) return 0;
  return qfp::ParseThreadSetting(value);
}

QFPLATFORM_API std::int32_t QF_CALL PlatformProcessorCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<std::int32_t>(info.dwNumberOfProcessors) : 1;
}

QFPLATFORM_API void* QF_CALL PlatformSignalCreate() {
  auto* signal = new (std::nothrow) Signal;
  if (signal == nullptr) return nullptr;
  InitializeSRWLock(&signal->lock);
  InitializeConditionVariable(&signal->condition);
  return signal;
}

QFPLATFORM_API void QF_CALL PlatformSignalFree(void* handle) {
  delete static_cast<Signal*>(handle);
}

QFPLATFORM_API void QF_CALL PlatformSignalLock(void* handle) {
  AcquireSRWLockExclusive(&static_cast<Signal*>(handle)->lock);
}

QFPLATFORM_API void QF_CALL PlatformSignalUnlock(void* handle) {
  ReleaseSRWLockExclusive(&static_cast<Signal*>(handle)->lock);
}

QFPLATFORM_API void QF_CALL PlatformSignalWait(void* handle) {
  auto* signal = static_cast<Signal*>(handle);
  SleepConditionVariableSRW(&signal->condition, &signal->lock, INFINITE, 0);
}

QFPLATFORM_API void QF_CALL PlatformSignalWakeAll(void* handle) {
  WakeAllConditionVariable(&static_cast<Signal*>(handle)->condition);
}

}  // extern "C"
