#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dossiers.h"
#include "journal.h"
#include "ports.h"

namespace kavelo {

namespace fs = std::filesystem;

// A safety copy in the "anciennes" folder.
struct Copie {
    fs::path chemin;
    std::optional<Instant> date; // modification time, when it could be read
    bool immediate() const;      // made on the page's request ("-avant.json")
};

// The state store: the state file "etat.json", its safety copies and the start-up check.
// Everything runs on the main thread, one operation at a time.
class Depot {
public:
    Depot(const Dossiers& dossiers, const Journal& journal, const Horloge& horloge)
        : dossiers_(dossiers), journal_(journal), horloge_(horloge) {}

    // The page that failure scripts are sent to; nullptr while no web view exists.
    void poserPage(Page* page) { page_ = page; }

    // Saving the state. Unless a safety copy is due, the text is checked on a worker thread
    // while it is written; the call returns only once the save is over, that thread joined.
    void sauverEtat(std::string texte);

    // Safety copies.
    bool ecrireCopie(std::string_view octets, const fs::path& vers) const;
    void garderAncienne() const;
    void copieImmediate(const std::optional<std::string>& texte) const;
    std::vector<Copie> anciennes() const;
    void elaguer() const;

    // Start-up check and recovery.
    void verifierDepart(Alertes& alertes);
    // The set-aside file, or nothing when etat.json could not be moved (the log says why).
    std::optional<fs::path> mettreDeCote() const;
    std::string scriptEtat();

    // Set by the start-up check, handed to exactly one page load by scriptEtat.
    std::optional<std::string> noteDepart;

private:
    void executer(std::string_view script) const;
    bool etatIntouchable();

    const Dossiers& dossiers_;
    const Journal& journal_;
    const Horloge& horloge_;
    Page* page_ = nullptr; // borrowed, may be absent
    // Set when etat.json holds bytes that could neither be handed to the page nor be moved
    // aside: no save may replace them while they are there.
    bool intouchable_ = false;
};

} // namespace kavelo
