#pragma once

#include <filesystem>

namespace kavelo::ia {

// How many computing threads the model gets: the processors this process may run on (its
// affinity mask, which `taskset` and containers narrow), at most one a physical core (two
// threads of one core share its arithmetic units and only wait for each other), and one
// left for the window when there are more than two, and never more than eight. Always at
// least one.
constexpr int filsMaximum = 8;
int filsPour(int processeursPermis, int coeursPhysiques);

// The same for this machine and process. `systeme` is the folder of the processors'
// topology (/sys/devices/system/cpu), replaceable for tests.
int filsDeLaMachine(const std::filesystem::path& systeme = "/sys/devices/system/cpu");

// Whether this processor has the instructions the engine was built for (AVX2, FMA, F16C on
// x86-64); on an older one the engine would die on its first instruction.
bool processeurPrisEnCharge();

} // namespace kavelo::ia
