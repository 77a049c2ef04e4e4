// Compiled by ctest with SIGNATURE_REQUIRED set: a declaration whose
// required count lies outside 0..N must not compile, one inside must.
#include "arrion_core/py_args.hpp"

constexpr auto kOne = arrion_core::signature("one", SIGNATURE_REQUIRED, "x");

int main() { return kOne.required; }
