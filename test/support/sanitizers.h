// Whether this build runs under a sanitizer, and how much slower that makes
// the server (the tests and the binaries they start are built alike).
#pragma once

namespace kelm::test {

// GCC names ASan and TSan by macro but not UBSan, hence the build's own
// definition (cmake/Sanitizers.cmake) beside the compilers' macros.
#if defined(KELM_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Sanitizers slow the server down by up to an order of magnitude: waits and
// latency bounds scale by this, so that they catch stalls, not instrumentation.
// Resident memory says nothing about the server there either (quarantine,
// shadow memory), so memory bounds are not checked when kSanitized.
inline constexpr int kSlowdown = kSanitized ? 10 : 1;

}  // namespace kelm::test
