// The machine's processors as the model's computing threads see them.

#include "processeurs.h"

#include <sched.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace kavelo::ia {

int filsPour(int processeursPermis, int coeursPhysiques) {
    int n = std::max(1, processeursPermis);
    if (coeursPhysiques > 0) n = std::min(n, coeursPhysiques);
    if (n > 2) --n;
    // Past eight, the memory bus is what a token waits for, and every thread more is one
    // more to wait for at each step when the machine is busy.
    return std::min(n, filsMaximum);
}

namespace {

int lireEntier(const std::filesystem::path& f) {
    std::ifstream in(f);
    int v = -1;
    if (!(in >> v)) return -1;
    return v;
}

} // namespace

int filsDeLaMachine(const std::filesystem::path& systeme) {
    cpu_set_t masque;
    CPU_ZERO(&masque);
    if (sched_getaffinity(0, sizeof masque, &masque) != 0) {
        // No mask to read: one thread a processor, minus the window's, is still bounded.
        return filsPour(static_cast<int>(std::thread::hardware_concurrency()), 0);
    }
    int permis = 0;
    std::set<std::pair<int, int>> coeurs; // (package, core) of each permitted processor
    bool topologie = true;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &masque)) continue;
        ++permis;
        const auto dossier = systeme / ("cpu" + std::to_string(c)) / "topology";
        const int paquet = lireEntier(dossier / "physical_package_id");
        const int coeur = lireEntier(dossier / "core_id");
        if (coeur < 0) topologie = false;
        else coeurs.emplace(paquet, coeur);
    }
    return filsPour(permis, topologie ? static_cast<int>(coeurs.size()) : 0);
}

bool processeurPrisEnCharge() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    // The compiler's own test of AVX2 also asks whether the system saves its registers.
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
#else
    return true;
#endif
}

} // namespace kavelo::ia
