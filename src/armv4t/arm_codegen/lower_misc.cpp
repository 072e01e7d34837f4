// placeholder
#include "armv4t/arm_codegen/op_lowering.h"
namespace ostrel {
bool lower_swap(std::string&, const LoweringRequest&) { return false; }
bool lower_multiply(std::string&, const LoweringRequest&) { return false; }
bool lower_swi(std::string&, const LoweringRequest&) { return false; }
bool lower_psr_transfer(std::string&, const LoweringRequest&) { return false; }
}  // namespace ostrel
