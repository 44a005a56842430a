// The vector instruction sets a process may use beyond the x86-64 baseline (SSE2), found once at
// run time by asking the processor and the operating system; the build never assumes them (no
// -march), so one binary runs everywhere and gives the same results everywhere. Kernels that pay
// for wider vectors are compiled once per set with the ORVEK_TARGET_* attributes and chosen with
// best_isa(); every version performs the same floating-point operations in the same order.
#pragma once

namespace orvek::cpu {

enum class Isa {
  kBaseline,  // what every build target runs (SSE2 on x86-64)
  kAvx2,      // AVX2
  kAvx512,    // AVX-512 Foundation with the doubleword and quadword instructions
};

// Whether this process may use `isa` (the baseline always).
bool supports(Isa isa);

// The widest supported set, found on first use.
Isa best_isa();

}  // namespace orvek::cpu

#if defined(__x86_64__) && defined(__GNUC__)
#define ORVEK_ISA_CLONES 1
#define ORVEK_TARGET_AVX2 [[gnu::target("avx2")]]
#define ORVEK_TARGET_AVX512 [[gnu::target("avx512f,avx512dq")]]
#endif
