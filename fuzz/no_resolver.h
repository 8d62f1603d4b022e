// The resolver stand-in of the host parse target: no lookup ever leaves the
// process, and the target can see that the stand-in is the one linked.
#pragma once

namespace fuzz {

// How many times gethostbyname was asked so far.
long resolverCalls();

}  // namespace fuzz
