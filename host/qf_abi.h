// Calling convention and symbol visibility of the host interface.
//
// The host binds to the module and to the toolkit libraries with callee-pops
// calls on 32-bit x86; on other targets there is only one convention and the
// attribute is dropped.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define QF_CALL __attribute__((stdcall))
#else
#define QF_CALL
#endif

#if defined(_WIN32)
#define QF_API_EXPORT __declspec(dllexport)
#else
#define QF_API_EXPORT __attribute__((visibility("default")))
#endif

// Data that a host hands through the module to its own callbacks unchanged.
// 32 bits on the 32-bit target; pointer-sized elsewhere so that a host can
// pass an address.
using QfPassThrough = std::uintptr_t;
