#pragma once

#include <filesystem>
#include <string_view>

#include "dossiers.h"
#include "ports.h"

namespace kavelo {

// The activity log: "journal.txt" in the data folder, one line per event, rotated to
// "journal-1.txt" above 1,000,000 bytes. Logging never fails for its caller.
class Journal {
public:
    Journal(const Dossiers& dossiers, const Horloge& horloge) : dossiers_(dossiers), horloge_(horloge) {}

    void journal(std::string_view message) const;

    static constexpr uintmax_t seuilRotation = 1'000'000;

private:
    const Dossiers& dossiers_;
    const Horloge& horloge_;
};

} // namespace kavelo
