// placeholder
#include "armv4t/arm_codegen/op_lowering.h"
namespace ostrel {
bool lower_branch(std::string&, const LoweringRequest&) { return false; }
}  // namespace ostrel
