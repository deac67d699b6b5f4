#pragma once

#include <chrono>
#include <memory>

#include "service_agenda.h"

namespace kavelo {

// The application calendar in Evolution Data Server, the calendar service that GNOME
// Calendar, Evolution and KDE's Merkuro (through its EDS bridge) read: the first enabled,
// writable calendar named "Kavelo", else a new local one of that name in the colour
// #E9501D. Everything is asynchronous on the main context, under a time limit of our own:
// a service that does not answer within it counts as unreachable, and what it answers
// later is dropped.
class MagasinEds final : public MagasinAgenda {
public:
    explicit MagasinEds(std::chrono::milliseconds delai = delaiParDefaut());
    ~MagasinEds() override;
    MagasinEds(const MagasinEds&) = delete;
    MagasinEds& operator=(const MagasinEds&) = delete;

    void lire(std::function<void(Lecture)> fin) override;
    void ecrire(const Changements& changements, std::function<void(std::vector<std::string>)> fin) override;

    // 15 seconds; KAVELO_DELAI_AGENDA (in seconds) replaces it, for the tests of a service
    // that never answers.
    static std::chrono::milliseconds delaiParDefaut();

    struct Etat;

private:
    std::shared_ptr<Etat> etat_; // shared with the calls under way, which may outlive this object
};

} // namespace kavelo
