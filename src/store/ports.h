#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo {

using Instant = std::chrono::system_clock::time_point;

// The store reaches the clock, the page and the user only through these small
// interfaces, so that its logic runs in tests with a fake clock and fake dialogs.

class Horloge {
public:
    virtual ~Horloge() = default;
    virtual Instant maintenant() const = 0;
};

class HorlogeSysteme final : public Horloge {
public:
    Instant maintenant() const override { return std::chrono::system_clock::now(); }
};

// The page, reached in the script form: a fixed, guarded script whose result is ignored.
// Absent while no web view exists; the store then runs nothing.
class Page {
public:
    virtual ~Page() = default;
    virtual void executer(std::string_view script) = 0;
};

struct Alerte {
    std::string message;
    std::string informatif;
    std::vector<std::string> boutons;
};

// A time limit: `defaut`, or the whole number of seconds that the environment variable
// gives, for the tests that shorten a limit.
inline std::chrono::milliseconds delaiEnvironnement(const char* variable, std::chrono::milliseconds defaut) {
    if (const char* v = std::getenv(variable)) {
        char* fin = nullptr;
        const long secondes = std::strtol(v, &fin, 10);
        if (fin != v && *fin == '\0' && secondes > 0) return std::chrono::seconds(secondes);
    }
    return defaut;
}

// Long work off the main thread. `lancer` runs `travail` on a worker thread, then `suite`
// on the main thread; `principal` runs `f` on the main thread, from any thread.
class Fond {
public:
    virtual ~Fond() = default;
    virtual void lancer(std::function<void()> travail, std::function<void()> suite) = 0;
    virtual void principal(std::function<void()> f) = 0;
};

// A modal warning alert. Returns 1000 for the first button, 1001 for the second, and so on.
class Alertes {
public:
    virtual ~Alertes() = default;
    virtual int montrer(const Alerte& alerte) = 0;
};

} // namespace kavelo
