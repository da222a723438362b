#pragma once
// Hot per-pixel loops are compiled twice, for AVX2 and for the x86-64
// baseline, and the loader picks one when the program starts. Elsewhere the
// plain build is used, and so under ThreadSanitizer: the loader runs the
// clone selectors before the sanitizer's runtime is up, and instrumented
// selectors crash every program at start.

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TW_SIMD_VECTORISED __attribute__((target_clones("avx2", "default")))
#else
#define TW_SIMD_VECTORISED
#endif
