#pragma once

#include <glib.h>

#include <chrono>

namespace kavelo::test {

// Turns the main context of a test that runs GLib in its own process until the condition
// holds or the time is up; whether it holds.
template <class Condition>
bool tourner(Condition condition, std::chrono::milliseconds delai = std::chrono::seconds(20)) {
    const auto fin = std::chrono::steady_clock::now() + delai;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
    }
    return true;
}

} // namespace kavelo::test
