#pragma once

#include <functional>

#include "ports.h"

namespace kavelo {

// Runs `travail` on a worker thread of GLib's pool, then `suite` on the main context.
void enFond(std::function<void()> travail, std::function<void()> suite);
// Runs `f` on the main context; callable from any thread.
void surPrincipal(std::function<void()> f);

class FondGtk final : public Fond {
public:
    void lancer(std::function<void()> travail, std::function<void()> suite) override {
        enFond(std::move(travail), std::move(suite));
    }
    void principal(std::function<void()> f) override { surPrincipal(std::move(f)); }
};

} // namespace kavelo
