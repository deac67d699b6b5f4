#pragma once

// What the assistant's benchmarks share: the main loop run until a condition holds, seconds
// of a duration, and the process pinned to some of the processors it was given.

#include <sched.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include <glib.h>

namespace kavelo::banc {

using Horloge = std::chrono::steady_clock;

template <class F>
void tourner(F fini) {
    const guint reveil = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!fini()) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(reveil);
}

inline double secondes(Horloge::duration d) { return std::chrono::duration<double>(d).count(); }

// Pins this process (and what it starts, llama-bench) to `n` processors: the last `n` of
// those it was given at its start, as the first ones are where a test run pins its own
// work (taskset -c 0,1).
inline bool epingler(int n) {
    static const std::vector<int> donnes = [] {
        std::vector<int> r;
        cpu_set_t tous;
        if (sched_getaffinity(0, sizeof tous, &tous) == 0)
            for (int c = 0; c < CPU_SETSIZE; ++c)
                if (CPU_ISSET(c, &tous)) r.push_back(c);
        return r;
    }();
    if (n <= 0 || static_cast<std::size_t>(n) > donnes.size()) return false;
    cpu_set_t choisis;
    CPU_ZERO(&choisis);
    for (std::size_t i = donnes.size() - static_cast<std::size_t>(n); i < donnes.size(); ++i) CPU_SET(donnes[i], &choisis);
    return sched_setaffinity(0, sizeof choisis, &choisis) == 0;
}

} // namespace kavelo::banc
