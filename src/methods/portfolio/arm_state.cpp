/*
 * Opens each arm call with a private box copy and a seed that mixes one rng draw with the call
 * count.
 */
#include "methods/portfolio/arm_state.hpp"

namespace tamsel::methods::portfolio {

ArmCall begin_arm_call(const orvek::Bounds& box, ArmStates& states, orvek::Rng& rng) {
  ArmCall call{box.clone(), 0};
  ++states.call_counter;  // unsigned: wraps
  call.seed = rng.next_u64() ^ states.call_counter;
  return call;
}

}  // namespace tamsel::methods::portfolio
