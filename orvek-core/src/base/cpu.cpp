#include "base/cpu.hpp"

namespace orvek::cpu {
namespace {

Isa widest() {
  if (supports(Isa::kAvx512)) return Isa::kAvx512;
  if (supports(Isa::kAvx2)) return Isa::kAvx2;
  return Isa::kBaseline;
}

}  // namespace

bool supports(Isa isa) {
  switch (isa) {
    case Isa::kBaseline:
      return true;
#ifdef ORVEK_ISA_CLONES
    // The compiler runtime's processor check, which also asks whether the operating system saves
    // the wider registers.
    case Isa::kAvx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
    case Isa::kAvx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0;
#else
    case Isa::kAvx2:
    case Isa::kAvx512:
      return false;
#endif
  }
  return false;
}

Isa best_isa() {
  static const Isa isa = widest();
  return isa;
}

}  // namespace orvek::cpu
