// Which sanitizer this translation unit is built with, for the few figures that must differ
// under one (stack sizes, memory charged per connection) and the sanitizers' own interfaces.
// VT_ASAN and VT_TSAN are 1 under the address or thread sanitizer and 0 otherwise, whichever
// of GCC's and clang's ways the compiler says it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_ASAN 1
#endif
#endif
#ifndef VT_ASAN
#define VT_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TSAN 1
#endif
#endif
#ifndef VT_TSAN
#define VT_TSAN 0
#endif
