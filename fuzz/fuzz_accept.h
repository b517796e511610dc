// A target that includes this header reports each input its first stage took (a file opened, a
// text parsed, a connection made) with fuzzaccept::take(). The seed replay (replay_main.cpp) then
// holds every committed seed of the target to it: a seed the first stage refuses exercises
// nothing behind it, so it fails the replay unless its name starts with "refused_" (an input that
// once failed at the door, kept on purpose). Targets without this header are not held to it.
#pragma once

extern "C" {
// Inputs the first stage took in this process.
inline unsigned long kx_fuzz_accepted = 0;
}

namespace fuzzaccept {

inline void take() {
    ++kx_fuzz_accepted;
}

}  // namespace fuzzaccept
