#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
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

// The safety copies of `dossier`, newest first.
std::vector<Copie> listerCopies(const fs::path& dossier);
// Removes from `dossier` the copies the retention rule no longer keeps at `maintenant`, and
// the broken entries named like copies. May run on a worker thread while new copies are
// written: those appear under their name whole, by a rename.
void elaguerCopies(const fs::path& dossier, Instant maintenant);

// The state store: the state file "etat.json", its safety copies and the start-up check.
// Everything runs on the main thread, one operation at a time, except the pruning of the
// copies once a worker is given.
class Depot {
public:
    Depot(const Dossiers& dossiers, const Journal& journal, const Horloge& horloge)
        : dossiers_(dossiers), journal_(journal), horloge_(horloge) {}

    // The page that failure scripts are sent to; nullptr while no web view exists.
    void poserPage(Page* page) { page_ = page; }
    // The worker the pruning of the copies runs on. Listing, dating and removing thousands
    // of files takes a second on a slow disk, too long for the main loop. Without one, the
    // pruning runs at once, before elaguer() returns.
    void poserFond(Fond* fond) { fond_ = fond; }

    // Saving the state. Unless a safety copy is due, the text is checked on a worker thread
    // while it is written; the call returns only once the save is over, that thread joined.
    void sauverEtat(std::string texte);

    // Safety copies.
    // Writes a copy named `debut` + `fin` in `dossier`, or under the next free name.
    bool ecrireCopie(std::string_view octets, const fs::path& dossier, const std::string& debut,
                     std::string_view fin) const;
    void garderAncienne() const;
    void copieImmediate(const std::optional<std::string>& texte) const;
    std::vector<Copie> anciennes() const;
    // Prunes the copies folder: on the worker when there is one, one pruning at a time (a
    // request while one runs has it run once more afterwards, for the copies written since).
    void elaguer() const;

    // etat.json as the start-up check reads it. Touches nothing but the file and the bytes,
    // so it may run on a worker thread: a state of hundreds of megabytes takes seconds to
    // read and check, and the first load's script is then built there too.
    struct Lecture {
        std::optional<std::string> octets; // what could be read, unless made into `script`
        int erreur = 0;                    // errno of the read
        struct stat statut {};             // the file's status as it was read
        bool valide = false;               // a state the page can take (empty or valid)
        std::string avant;                 // the caller's script that `script` begins with
        std::optional<std::string> script; // for a valid, non-empty state: its start script
        bool grand = false;                // valid and large: read again by no one (see below)
    };
    static Lecture lireEtat(const fs::path& etat, std::string avant);

    // Start-up check and recovery, of the file as `lecture` found it (read here when not given).
    // The mark of a damaged start whose alert is not answered yet, in the data folder.
    static constexpr const char* nomDepartAbime = ".depart-abime";
    // The damaged files set aside ("etat-illisible-*.json") that are kept, the newest.
    static constexpr size_t misDeCoteGardes = 20;
    void verifierDepart(Alertes& alertes);
    // The data folder cannot be written (no lock could be taken there): the desk can be
    // read, and every save and copy is refused, the page told as for a failed one.
    void poserLectureSeule() { lectureSeule_ = true; }
    void verifierDepart(Alertes& alertes, Lecture lecture);
    // The set-aside file, or nothing when etat.json could not be moved (the log says why).
    std::optional<fs::path> mettreDeCote() const;
    // The script that hands etat.json to the next page load, after `avant` (a script of the
    // caller's, built into the same text: the state may weigh hundreds of megabytes).
    // A state of seuilFichierPage bytes or more, known valid and unchanged since, does not go
    // into the script: the file is linked into the page folder, which the page's process may
    // read, and the script has the web process extension read it (`__kaveloEtat`). Handing
    // hundreds of megabytes to WebKit as a script would hold the main loop for seconds.
    std::string scriptEtat(std::string_view avant = {});
    static constexpr size_t seuilFichierPage = size_t{4} << 20;
    // Removes the files handed to the page: its load has run its start script.
    void oublierPage();
    // The data folder's "page" folder, made a real folder of ours (see Dossiers::dossierPage),
    // with a log line for anything set aside in its place.
    fs::path dossierPage() const;
    // The page's process could not read the file it was handed. Until the next load, which
    // puts the state into the script itself, no save may replace the state on disk. False,
    // and nothing done, when no file is being handed.
    bool pageSansEtat();

    // Set by the start-up check, handed to exactly one page load by scriptEtat.
    std::optional<std::string> noteDepart;

private:
    // The damaged files set aside in the data folder ("etat-illisible-*.json"), newest first.
    std::vector<fs::path> listerMisDeCote() const;
    void executer(std::string_view script) const;
    bool etatIntouchable();
    std::optional<std::string> scriptParFichier(std::string_view avant, std::string_view note);

    const Dossiers& dossiers_;
    const Journal& journal_;
    const Horloge& horloge_;
    Page* page_ = nullptr; // borrowed, may be absent
    Fond* fond_ = nullptr; // borrowed, may be absent
    // The pruning on the worker; read and written on the main thread only. Shared with the
    // continuation, which may outlive the store.
    struct Elagage {
        bool enCours = false;
        bool encore = false;
    };
    std::shared_ptr<Elagage> elagage_ = std::make_shared<Elagage>();
    // Set when etat.json holds bytes that could neither be handed to the page nor be moved
    // aside: no save may replace them while they are there.
    bool intouchable_ = false;
    bool lectureSeule_ = false;
    // What the start-up check read and found valid, already made into the start script: the
    // first load takes it instead of reading and checking the same file again, as long as
    // the file is still the one read.
    std::optional<Lecture> luAuDepart_;
    // The status of etat.json when it was last found valid or written by a save. Any change
    // of the file since changes its status time, which cannot be set back.
    std::optional<struct stat> connu_;
    unsigned long numeroPage_ = 0;
    bool sansFichierPage_ = false;
    bool fichierDonne_ = false; // a file is in the page folder for the load under way
};

} // namespace kavelo
