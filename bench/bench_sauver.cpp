// Measures saving the state against the least work any save must do, for documents of
// 1, 10 and 100 MB, and writes the results as a Markdown table followed by a verdict for
// each goal.
//
//   bench_sauver [--sortie FICHIER] [--dossier DOSSIER] [--tailles 1,10,100] [--repetitions 7]
//
// Each measure runs in a fresh process (the program started again with --mesure), so that
// what one measure allocated never hides the peak memory of the next. The cases take turns
// within each round, in an order that shifts from round to round.
//
// The cases, for each size:
//   plancher    the floor: the durable replacement of a file by the same bytes and nothing
//               else (temporary file, write, fsync, rename over a file of the same size,
//               fsync of the folder);
//   depot       Depot::sauverEtat in steady state: etat.json exists and a safety copy
//               younger than ten minutes is there, so no copy is taken;
//   validation  etatValide alone over the same text, the share of the work that a save
//               adds to the floor;
//   serie       the check and then the write, one after the other (etatValide, then
//               garderAncienne and ecrireAtomique), as a save did before its check ran
//               alongside the write.
// The text has no spare capacity, as a string copied from the page has.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "depot.h"
#include "dossiers.h"
#include "etat.h"
#include "fichiers.h"
#include "journal.h"

using namespace kavelo;

namespace {

// ---------------------------------------------------------------------------------------
// A realistic state document

// A small deterministic generator, so that every process builds the same bytes.
class Alea {
public:
    uint64_t suivant() {
        uint64_t z = (etat_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t sous(size_t n) { return static_cast<size_t>(suivant() % n); }
    template <size_t N>
    const char* parmi(const char* const (&choix)[N]) {
        return choix[sous(N)];
    }

private:
    uint64_t etat_ = 42;
};

const char* const prenoms[] = {"Élodie", "Marc", "Sophie", "Jean-Luc", "Zoé", "Théo", "Anaïs", "François", "Inès", "Loïc"};
const char* const noms[] = {"Durand", "Lefèvre", "Moreau", "Girard", "Bonnet", "Müller", "Rossi", "Dubois", "Faure", "Noël"};
const char* const villes[] = {"Lyon", "Genève", "Besançon", "Nîmes", "Orléans", "Saint-Étienne", "Lausanne", "Québec"};
const char* const rues[] = {"rue de la République", "avenue Jean-Jaurès", "place Bellecour", "chemin des Écoliers",
                            "boulevard Haussmann", "quai Saint-Antoine"};
const char* const libelles[] = {"Consultation", "Déplacement", "Rédaction du rapport", "Frais de dossier",
                                "Séance de suivi", "Analyse préalable", "Forfait annuel"};
const char* const etiquettes[] = {"urgent", "TVA", "relance", "VIP", "à archiver", "nouveau", "contentieux"};
const char* const mots[] = {"le", "client", "souhaite", "un", "rendez-vous", "avant", "la", "fin", "du", "mois",
                            "pour", "revoir", "échéancier", "et", "les", "pièces", "justificatives", "déjà",
                            "envoyées", "—", "voir", "courriel", "\\\"urgent\\\"", "\\n", "reçu"};

class Ecrivain {
public:
    explicit Ecrivain(std::string& s) : s_(s) {}
    void brut(std::string_view t) { s_ += t; }
    void cle(std::string_view k) {
        s_ += '"';
        s_ += k;
        s_ += "\":";
    }
    void texte(std::string_view k, std::string_view v) {
        cle(k);
        s_ += '"';
        s_ += v;
        s_ += "\",";
    }
    void entier(std::string_view k, long long v) {
        cle(k);
        nombre(v);
        s_ += ',';
    }
    void decimal(std::string_view k, long long centimes) {
        cle(k);
        if (centimes < 0) {
            s_ += '-';
            centimes = -centimes;
        }
        nombre(centimes / 100);
        s_ += '.';
        s_ += static_cast<char>('0' + centimes / 10 % 10);
        s_ += static_cast<char>('0' + centimes % 10);
        s_ += ',';
    }
    void date(std::string_view k, Alea& a) {
        char t[32];
        std::snprintf(t, sizeof t, "20%02zu-%02zu-%02zuT%02zu:%02zu:00Z", 18 + a.sous(8), 1 + a.sous(12),
                      1 + a.sous(28), a.sous(24), a.sous(60));
        texte(k, t);
    }
    // Drops the comma after the last member before closing.
    void fermer(char c) {
        if (s_.back() == ',') s_.back() = c;
        else s_ += c;
        s_ += ',';
    }
    void nombre(long long v) {
        char t[24];
        auto fin = std::to_chars(t, t + sizeof t, v).ptr;
        s_.append(t, fin);
    }

private:
    std::string& s_;
};

void dossierClient(Ecrivain& e, Alea& a, size_t numero) {
    e.brut("{");
    char id[24];
    std::snprintf(id, sizeof id, "d-%06zu", numero);
    e.texte("id", id);
    e.cle("client");
    e.brut("{");
    e.texte("prenom", a.parmi(prenoms));
    e.texte("nom", a.parmi(noms));
    e.texte("courriel", std::string("contact") + std::to_string(numero) + "@exemple.fr");
    e.texte("telephone", "+33 6 " + std::to_string(10 + a.sous(90)) + " " + std::to_string(10 + a.sous(90)) + " " +
                             std::to_string(10 + a.sous(90)) + " " + std::to_string(10 + a.sous(90)));
    e.cle("adresse");
    e.brut("{");
    e.texte("rue", std::to_string(1 + a.sous(120)) + " " + a.parmi(rues));
    e.texte("ville", a.parmi(villes));
    e.texte("codePostal", std::to_string(10000 + a.sous(89999)));
    e.texte("pays", "France");
    e.fermer('}');
    e.fermer('}');
    e.texte("statut", a.sous(5) == 0 ? "archivé" : "actif");
    e.date("cree", a);
    e.date("modifie", a);
    e.cle("etiquettes");
    e.brut("[");
    for (size_t i = 0, n = a.sous(4); i < n; ++i) e.brut(std::string("\"") + a.parmi(etiquettes) + "\",");
    e.fermer(']');
    std::string notes;
    for (size_t i = 0, n = 10 + a.sous(60); i < n; ++i) {
        if (i) notes += ' ';
        notes += a.parmi(mots);
    }
    e.texte("notes", notes);
    e.cle("factures");
    e.brut("[");
    for (size_t f = 0, nf = a.sous(6); f < nf; ++f) {
        e.brut("{");
        e.texte("numero", "F-" + std::to_string(2018 + a.sous(8)) + "-" + std::to_string(1000 + a.sous(9000)));
        e.date("date", a);
        e.cle("lignes");
        e.brut("[");
        long long total = 0;
        for (size_t l = 0, nl = 1 + a.sous(5); l < nl; ++l) {
            long long quantite = 1 + static_cast<long long>(a.sous(10));
            long long prix = 1000 + static_cast<long long>(a.sous(50000));
            total += quantite * prix;
            e.brut("{");
            e.texte("libelle", a.parmi(libelles));
            e.entier("quantite", quantite);
            e.decimal("prixUnitaire", prix);
            e.decimal("tva", a.sous(2) ? 20 : 55);
            e.fermer('}');
        }
        e.fermer(']');
        e.decimal("totalHT", total);
        e.cle("payee");
        e.brut(a.sous(3) ? "true," : "false,");
        e.fermer('}');
    }
    e.fermer(']');
    e.cle("rendezVous");
    e.brut("[");
    for (size_t r = 0, nr = a.sous(4); r < nr; ++r) {
        e.brut("{");
        e.date("debut", a);
        e.entier("duree", 15 * (1 + static_cast<long long>(a.sous(8))));
        e.texte("lieu", a.parmi(villes));
        e.cle("rappel");
        e.brut(a.sous(2) ? "null," : "true,");
        e.fermer('}');
    }
    e.fermer(']');
    e.decimal("solde", static_cast<long long>(a.sous(400000)) - 200000);
    e.entier("priorite", static_cast<long long>(a.sous(5)));
    e.cle("score");
    e.brut(a.sous(4) ? "null," : "0.5,");
    e.fermer('}');
}

// A state document of about `taille` bytes (within one client folder), in a string with
// `marge` bytes of spare capacity.
std::string documentRealiste(size_t taille, size_t marge) {
    std::string s;
    s.reserve(taille + 8192 + marge);
    Ecrivain e(s);
    Alea a;
    e.brut("{");
    e.cle("identite");
    e.brut("{");
    e.texte("nom", "Cabinet Durand & Associés");
    e.texte("siret", "81234567800021");
    e.cle("preferences");
    e.brut(R"({"theme":"clair","langue":"fr","devise":"EUR","rappels":true},)");
    e.fermer('}');
    e.cle("dossiers");
    e.brut("[");
    for (size_t n = 0; s.size() + 4 < taille; ++n) dossierClient(e, a, n);
    e.fermer(']');
    s.back() = '}';
    return s;
}

// ---------------------------------------------------------------------------------------
// One measure, in its own process

// A field of /proc/self/status, in bytes.
size_t statut(const char* champ) {
    std::ifstream f("/proc/self/status");
    for (std::string ligne; std::getline(f, ligne);) {
        if (ligne.rfind(champ, 0) != 0) continue;
        return std::strtoull(ligne.c_str() + std::strlen(champ), nullptr, 10) * 1024;
    }
    return 0;
}

[[noreturn]] void echec(const std::string& message) {
    std::cerr << "bench_sauver : " << message << '\n';
    std::exit(1);
}

bool ecrireTout(int fd, std::string_view octets) {
    while (!octets.empty()) {
        ssize_t n = ::write(fd, octets.data(), octets.size());
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The floor: the durable replacement of a file by the bytes, written out plainly. A
// temporary file beside the target, the bytes, a flush, the rename, and a flush of the
// folder so that the rename survives a power loss: any save that keeps the old file or
// the new one whole through a crash does this much.
void ecrireDurablement(const fs::path& cible, std::string_view octets) {
    std::string modele = (cible.parent_path() / (cible.filename().string() + ".sb-XXXXXX")).string();
    int fd = ::mkostemp(modele.data(), O_CLOEXEC);
    if (fd < 0 || !ecrireTout(fd, octets) || ::fsync(fd) != 0 || ::close(fd) != 0) echec("écriture impossible");
    if (::rename(modele.c_str(), cible.c_str()) != 0) echec("renommage impossible");
    int dossier = ::open(cible.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dossier < 0 || ::fsync(dossier) != 0 || ::close(dossier) != 0) echec("vidage du dossier impossible");
}

// A file of the document's size at `cible`, as a save in steady state finds it.
void poserFichier(const fs::path& cible, const std::string& document) {
    std::error_code ec;
    if (fs::file_size(cible, ec) == document.size()) return;
    if (!ecrireAtomique(cible, document, 0600).ok()) echec("préparation de " + cible.string() + " impossible");
}

// A data folder and its store, as the application holds them.
struct Poste {
    HorlogeSysteme horloge;
    Dossiers dossiers;
    Journal journal{dossiers, horloge};
    Depot depot{dossiers, journal, horloge};
    explicit Poste(const fs::path& racine) : dossiers(racine, racine / "Documents") {}
    // The floor's target, beside etat.json.
    fs::path plancher() const { return dossiers.dossierDonnees() / "plancher.json"; }
};

// The folder as the case in steady state finds it. For a save: the state is there, and a
// safety copy made a moment ago. For the floor: a file of the same size to replace.
void preparer(const std::string& cas, const Poste& p, const std::string& document) {
    if (cas == "plancher") return poserFichier(p.plancher(), document);
    if (cas != "depot" && cas != "serie") return;
    const fs::path& donnees = p.dossiers.dossierDonnees();
    poserFichier(p.dossiers.fichierEtat(), document);
    for (const auto& entree : fs::directory_iterator(p.dossiers.dossierAnciennes())) fs::remove(entree.path());
    if (!ecrireAtomique(p.dossiers.dossierAnciennes() / "etat-20000101-0000.json",
                        R"({"identite":{},"dossiers":[]})", 0600)
             .ok())
        echec("préparation de la copie impossible");
    std::error_code ec;
    fs::remove(donnees / "journal.txt", ec);
}

void executer(const std::string& cas, Poste& p, std::string texte) {
    if (cas == "plancher") {
        ecrireDurablement(p.plancher(), texte);
    } else if (cas == "validation") {
        if (!etatValide(texte)) echec("document invalide");
    } else if (cas == "serie") {
        if (!etatValide(texte)) echec("document invalide");
        p.depot.garderAncienne();
        if (!ecrireAtomique(p.dossiers.fichierEtat(), texte, 0600).ok()) echec("écriture impossible");
    } else if (cas == "depot") {
        p.depot.sauverEtat(std::move(texte));
    } else {
        echec("cas inconnu : " + cas);
    }
}

// After a save: etat.json holds the document, nothing was logged, no copy was taken and no
// temporary file is left.
void verifier(const std::string& cas, const Poste& p, size_t octets) {
    if (cas != "depot" && cas != "serie") return;
    const fs::path& donnees = p.dossiers.dossierDonnees();
    std::error_code ec;
    if (fs::file_size(p.dossiers.fichierEtat(), ec) != octets) echec("etat.json n'a pas été écrit");
    if (auto lignes = lireFichier(donnees / "journal.txt")) echec("le dépôt a écrit dans son journal : " + *lignes);
    size_t copies = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.dossiers.dossierAnciennes())) ++copies;
    if (copies != 1) echec("une copie de sécurité a été prise");
    for (const auto& e : fs::directory_iterator(donnees))
        if (e.path().filename().string().find(".sb-") != std::string::npos) echec("fichier temporaire laissé");
}

// Forgets the peak of resident memory so far, and returns the resident memory now.
size_t remettreLePicAZero() {
    const size_t avant = statut("VmRSS:");
    std::ofstream raz("/proc/self/clear_refs");
    raz << "5";
    if (!raz.flush()) echec("remise à zéro du pic de mémoire impossible (/proc/self/clear_refs)");
    return avant;
}

// How far the peak of resident memory rose above `avant`.
size_t picAuDessus(size_t avant) {
    const size_t pic = statut("VmHWM:");
    return pic > avant ? pic - avant : 0;
}

int mesurer(const std::string& cas, size_t taille, const fs::path& dossier) {
    // Every block above 64 KiB gets its own mapping, given back to the system when freed:
    // memory freed while building the document is then not silently reused by the measured
    // operation, which would hide part of its peak.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);

    // The case runs once first on a small document in a folder of its own, so that what a
    // process needs only once is in place, as it is for every save of the application but
    // its first: code paged in, and for a save what the C library sets up for the first
    // thread of a process. Without this, these few hundred KiB would count as the
    // operation's memory, whatever the document's size. They are measured too.
    size_t premiereFois = 0;
    {
        Poste chauffe(dossier / "chauffe");
        std::string petit = documentRealiste(2000, 0);
        const size_t octetsPetit = petit.size();
        preparer(cas, chauffe, petit);
        const size_t avant = remettreLePicAZero();
        executer(cas, chauffe, std::move(petit));
        premiereFois = picAuDessus(avant);
        verifier(cas, chauffe, octetsPetit);
    }

    std::string texte;
    {
        std::string construit = documentRealiste(taille, 0);
        texte = std::string(construit.data(), construit.size()); // no spare capacity
    }
    const size_t octets = texte.size();
    Poste poste(dossier);
    preparer(cas, poste, texte);
    ::sync();

    const size_t avant = remettreLePicAZero();
    auto debut = std::chrono::steady_clock::now();
    executer(cas, poste, std::move(texte));
    auto fin = std::chrono::steady_clock::now();
    const size_t memoire = picAuDessus(avant);

    verifier(cas, poste, octets);
    std::cout << octets << ' ' << std::chrono::duration_cast<std::chrono::nanoseconds>(fin - debut).count() << ' '
              << memoire << ' ' << premiereFois << '\n';
    return 0;
}

// ---------------------------------------------------------------------------------------
// The whole run

struct Mesure {
    size_t octets = 0;
    double secondes = 0;
    size_t memoire = 0;
    size_t premiereFois = 0; // the peak of the first run, on a small document
};

std::optional<Mesure> lancerMesure(const std::string& cas, size_t taille, const fs::path& dossier) {
    int tube[2];
    if (::pipe(tube) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(tube[1], STDOUT_FILENO);
        ::close(tube[0]);
        std::string t = std::to_string(taille);
        ::execl("/proc/self/exe", "bench_sauver", "--mesure", cas.c_str(), t.c_str(), dossier.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(tube[1]);
    std::string sortie;
    char tampon[256];
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;) sortie.append(tampon, static_cast<size_t>(n));
    ::close(tube[0]);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    if (!WIFEXITED(statut) || WEXITSTATUS(statut) != 0) return std::nullopt;
    Mesure m;
    long long ns = 0;
    std::istringstream(sortie) >> m.octets >> ns >> m.memoire >> m.premiereFois;
    m.secondes = static_cast<double>(ns) / 1e9;
    return m;
}

double mediane(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string format(const char* motif, double v) {
    char t[64];
    std::snprintf(t, sizeof t, motif, v);
    return t;
}

std::string duree(double s) { return s < 1 ? format("%.1f ms", s * 1000) : format("%.2f s", s); }

std::string typeFs(const fs::path& p) {
    struct statfs st {};
    if (::statfs(p.c_str(), &st) != 0) return "?";
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794c7630: return "overlayfs";
    default: {
        char t[32];
        std::snprintf(t, sizeof t, "0x%lx", static_cast<unsigned long>(st.f_type));
        return t;
    }
    }
}

// The device behind a path, from /proc/self/mountinfo (the longest mount point that holds it).
std::string peripherique(const fs::path& p) {
    std::ifstream f("/proc/self/mountinfo");
    std::string meilleur, source;
    const std::string chemin = fs::weakly_canonical(p).string();
    for (std::string ligne; std::getline(f, ligne);) {
        std::istringstream l(ligne);
        std::string id, parent, numeros, racine, point;
        l >> id >> parent >> numeros >> racine >> point;
        auto tiret = ligne.find(" - ");
        if (tiret == std::string::npos) continue;
        std::istringstream apres(ligne.substr(tiret + 3));
        std::string type, src;
        apres >> type >> src;
        bool dedans = chemin == point || point == "/" ||
                      (chemin.rfind(point, 0) == 0 && chemin.size() > point.size() && chemin[point.size()] == '/');
        if (dedans && point.size() >= meilleur.size()) {
            meilleur = point;
            source = src;
        }
    }
    return source.empty() ? "?" : source;
}

// The system's load average over the last minute: other work on the machine shows in the
// spread of the runs.
std::string charge() {
    std::ifstream f("/proc/loadavg");
    std::string une;
    f >> une;
    return une.empty() ? "?" : une;
}

std::string processeur() {
    std::ifstream f("/proc/cpuinfo");
    for (std::string ligne; std::getline(f, ligne);)
        if (ligne.rfind("model name", 0) == 0) return ligne.substr(ligne.find(':') + 2);
    return "?";
}

// The goals.
constexpr double tempsMax = 1.2;     // sauverEtat's median time, as a multiple of the floor's
constexpr double memoireMax = 0.1;   // sauverEtat's highest peak of extra memory, in documents

int principal(int argc, char** argv) {
    fs::path sortie;
    fs::path base;
    std::vector<size_t> tailles = {1, 10, 100};
    int repetitions = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--sortie") sortie = argv[i + 1];
        else if (option == "--dossier") base = argv[i + 1];
        else if (option == "--repetitions") repetitions = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--tailles") {
            tailles.clear();
            std::istringstream l(argv[i + 1]);
            for (std::string t; std::getline(l, t, ',');) tailles.push_back(std::strtoull(t.c_str(), nullptr, 10));
        } else {
            std::cerr << "option inconnue : " << option << '\n';
            return 2;
        }
    }
    if (base.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string modele = (base / "kavelo-bench-XXXXXX").string();
    if (!::mkdtemp(modele.data())) {
        std::cerr << "dossier de travail impossible dans " << base << '\n';
        return 1;
    }
    const fs::path travail = modele;
    const std::string fsType = typeFs(travail);
    const std::string fsSource = peripherique(travail);
    if (fsType == "tmpfs")
        std::cerr << "attention : " << base << " est un tmpfs, où fsync ne coûte rien ; choisissez --dossier "
                  << "sur un vrai disque\n";

    const std::string chargeAuDebut = charge();
    const std::vector<std::string> cas = {"plancher", "depot", "validation", "serie"};
    struct Ligne {
        size_t mo;
        // Per case, the measures of each round in order; a failed measure leaves a hole.
        std::map<std::string, std::vector<std::optional<Mesure>>> mesures;
    };
    std::vector<Ligne> lignes;
    bool complet = true;
    for (size_t mo : tailles) {
        Ligne ligne{mo, {}};
        fs::path dossier = travail / (std::to_string(mo) + "MB");
        fs::create_directories(dossier);
        // The cases take turns, so that a slow moment of the disk does not fall on one alone,
        // and each round starts with another case.
        for (int r = 0; r < repetitions; ++r) {
            for (size_t k = 0; k < cas.size(); ++k) {
                const std::string& c = cas[(k + static_cast<size_t>(r)) % cas.size()];
                auto m = lancerMesure(c, mo * 1'000'000, dossier);
                ligne.mesures[c].push_back(m);
                if (!m) {
                    std::cerr << "mesure " << c << " de " << mo << " MB échouée\n";
                    complet = false;
                    continue;
                }
                std::cerr << mo << " MB " << c << " : " << duree(m->secondes) << ", "
                          << format("%.3f", static_cast<double>(m->memoire) / static_cast<double>(m->octets))
                          << "× en mémoire\n";
            }
        }
        lignes.push_back(std::move(ligne));
        fs::remove_all(dossier);
    }
    fs::remove_all(travail);

    std::ostringstream md;
    struct utsname u {};
    ::uname(&u);
    std::time_t maintenant = std::time(nullptr);
    char quand[32];
    std::strftime(quand, sizeof quand, "%Y-%m-%d %H:%M UTC", std::gmtime(&maintenant));
    md << "# Saving the state: `Depot::sauverEtat` against the floor\n\n"
       << "Measured by `bench_sauver` (Release build, as `bench/run.sh` makes it) on " << quand << ": " << processeur() << ", "
       << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores, Linux " << u.release << "; files on " << fsType << " ("
       << fsSource << ") in " << base.string() << "; load average " << chargeAuDebut << " at the start, "
       << charge() << " at the end. " << repetitions
       << " rounds per size; in each round every case runs once, in a fresh process, the cases taking turns "
          "in an order that shifts from round to round. Each process first runs its case once on a 2 kB "
          "document in a folder of its own, so that what only the first save of a process pays (code paged "
          "in, and what the C library sets up for a process's first thread) is not counted. "
          "Times are the median of the rounds, with the fastest "
          "and the slowest run in brackets; a ratio is that of the medians, with in brackets the lowest and "
          "highest ratio of two runs of the same round. Memory is the highest peak of extra memory of the "
          "rounds (VmHWM after the operation, reset with `/proc/self/clear_refs` just before it, less the "
          "resident memory before it, the document already built), as a multiple of the document's size.\n\n"
       << "- **(i) floor**: the durable write alone of the same bytes over a file of the same size: temporary "
          "file, `write`, `fsync`, `rename`, `fsync` of the folder.\n"
       << "- **(ii) sauverEtat**: `Depot::sauverEtat(std::move(text))` in steady state: `etat.json` exists and "
          "a safety copy younger than ten minutes is present, so no copy is taken. The text has no spare "
          "capacity, as a string copied from the page has. `etatValide` checks the text on a worker thread "
          "while the main thread writes and flushes it; the rename waits for its verdict.\n"
       << "- **(iii) check alone**: `etatValide` over the same text, on its own: the work a save does beyond "
          "the floor. (iii)/(i) is its share: what the check would add to the floor if it ran before the write.\n"
       << "- **(iv) check, then write**: `etatValide`, then `garderAncienne` and `ecrireAtomique`, one after the "
          "other, as a save did before the check ran alongside the write.\n\n"
       << "Goals: (ii)/(i) ≤ " << format("%.1f", tempsMax) << "× in time at every size; peak extra memory of "
       << "(ii) ≤ " << format("%.1f", memoireMax) << "× the document.\n\n"
       << "| Document | (i) floor | (ii) sauverEtat | (ii)/(i) | (iii) check alone | (iii)/(i) | "
          "(iv) check, then write | (iv)/(i) | (i) memory | (ii) memory |\n"
       << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    std::vector<std::string> verdicts;
    for (const auto& l : lignes) {
        auto reussies = [&](const std::string& c) {
            std::vector<Mesure> v;
            for (const auto& m : l.mesures.at(c))
                if (m) v.push_back(*m);
            return v;
        };
        bool manque = false;
        for (const auto& c : cas)
            if (reussies(c).empty()) manque = true;
        const std::string taille = std::to_string(l.mo) + " MB";
        if (manque) {
            md << "| " << taille << " | measure failed | | | | | | | | |\n";
            verdicts.push_back("- " + taille + ": measure failed, no verdict");
            continue;
        }
        auto temps = [&](const std::string& c) {
            std::vector<double> v;
            for (const auto& m : reussies(c)) v.push_back(m.secondes);
            return v;
        };
        auto cellule = [&](const std::string& c) {
            auto v = temps(c);
            auto [bas, haut] = std::minmax_element(v.begin(), v.end());
            return duree(mediane(v)) + " (" + duree(*bas) + "–" + duree(*haut) + ")";
        };
        // The ratio of the medians, and the spread of the ratios of runs of the same round.
        auto ratio = [&](const std::string& c) {
            double r = mediane(temps(c)) / mediane(temps("plancher"));
            double bas = 1e300, haut = 0;
            const auto& a = l.mesures.at(c);
            const auto& b = l.mesures.at("plancher");
            for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
                if (!a[i] || !b[i]) continue;
                double x = a[i]->secondes / b[i]->secondes;
                bas = std::min(bas, x);
                haut = std::max(haut, x);
            }
            return std::make_tuple(r, bas, haut);
        };
        auto texteRatio = [&](const std::string& c) {
            auto [r, bas, haut] = ratio(c);
            return format("%.2f×", r) + " (" + format("%.2f", bas) + "–" + format("%.2f", haut) + ")";
        };
        auto memoire = [&](const std::string& c) {
            double pire = 0;
            for (const auto& m : reussies(c))
                pire = std::max(pire, static_cast<double>(m.memoire) / static_cast<double>(m.octets));
            return pire;
        };
        const double octets = static_cast<double>(reussies("depot").front().octets);
        md << "| " << format("%.1f MB", octets / 1e6) << " | " << cellule("plancher") << " | " << cellule("depot")
           << " | " << texteRatio("depot") << " | " << cellule("validation") << " | " << texteRatio("validation")
           << " | " << cellule("serie") << " | " << texteRatio("serie") << " | " << format("%.3f×", memoire("plancher"))
           << " | " << format("%.3f×", memoire("depot")) << " |\n";

        auto [r, bas, haut] = ratio("depot");
        bool tempsTenu = r <= tempsMax;
        verdicts.push_back("- Time, " + taille + ": sauverEtat takes " + format("%.2f×", r) + " the floor (" +
                           format("%.2f", bas) + "–" + format("%.2f", haut) + "× round by round); goal ≤ " +
                           format("%.1f×", tempsMax) + ": " + (tempsTenu ? "**met**" : "**missed**") + ".");
        double mem = memoire("depot");
        bool memoireTenue = mem <= memoireMax;
        verdicts.push_back("- Memory, " + taille + ": sauverEtat's highest peak of extra memory is " +
                           format("%.3f×", mem) + " the document (" + format("%.0f", mem * octets / 1024) +
                           " KiB); goal ≤ " + format("%.1f×", memoireMax) + ": " +
                           (memoireTenue ? "**met**" : "**missed**") + ".");
    }
    // What only the first run of a process pays, whatever the document's size.
    {
        auto premiere = [&](const std::string& c) {
            size_t pire = 0;
            for (const auto& l : lignes)
                for (const auto& m : l.mesures.at(c))
                    if (m) pire = std::max(pire, m->premiereFois);
            return format("%.0f KiB", static_cast<double>(pire) / 1024);
        };
        md << "\nThe first run of each process, on a 2 kB document, peaked at most at " << premiere("plancher")
           << " of extra memory for the floor, " << premiere("depot") << " for sauverEtat and "
           << premiere("validation") << " for the check alone: code paged in for the first time and, for "
              "sauverEtat, the C library's setting up of the first thread. This is paid once per process, "
              "whatever the document's size, and is left out of the figures above.\n";
    }
    md << "\nVerdicts:\n\n";
    for (const auto& v : verdicts) md << v << '\n';
    if (!complet) md << "\nSome measures failed; see the program's error output.\n";

    if (sortie.empty()) {
        std::cout << md.str();
    } else {
        fs::path provisoire = sortie;
        provisoire += ".tmp";
        std::ofstream(provisoire) << md.str();
        fs::rename(provisoire, sortie);
        for (const auto& v : verdicts) std::cerr << v << '\n';
        std::cerr << "résultats dans " << sortie << '\n';
    }
    // A missed goal is a result like any other; only a failed measure fails the run.
    return complet ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--mesure")
        return mesurer(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    return principal(argc, argv);
}
