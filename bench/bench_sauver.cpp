// Measures saving the state against the least work any save must do, for documents of
// 1, 10 and 100 MB, and writes the results as a Markdown table.
//
//   bench_sauver [--sortie FICHIER] [--dossier DOSSIER] [--tailles 1,10,100] [--repetitions 7]
//
// Each measure runs in a fresh process (the program started again with --mesure), so that
// what one measure allocated never hides the peak memory of the next.
//
// The cases, side by side for each size:
//   plancher  the floor: a DOM parse of the bytes by simdjson, then writing them to a new
//             file and flushing it;
//   depot     Depot::sauverEtat in steady state: etat.json exists and a safety copy younger
//             than ten minutes is there, so no copy is taken. The text has no spare
//             capacity, as a string copied from the page has.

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

#include <simdjson.h>

#include "depot.h"
#include "dossiers.h"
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

bool ecrireTout(int fd, std::string_view octets) {
    while (!octets.empty()) {
        ssize_t n = ::write(fd, octets.data(), octets.size());
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

[[noreturn]] void echec(const std::string& message) {
    std::cerr << "bench_sauver : " << message << '\n';
    std::exit(1);
}

// The folder as a save in steady state finds it: the state is there, and a safety copy
// made a moment ago.
void preparerDepot(const Dossiers& dossiers, const std::string& document) {
    const fs::path& donnees = dossiers.dossierDonnees();
    std::error_code ec;
    if (fs::file_size(donnees / "etat.json", ec) != document.size()) {
        if (!ecrireAtomique(donnees / "etat.json", document, 0600).ok()) echec("préparation de etat.json impossible");
    }
    for (const auto& entree : fs::directory_iterator(dossiers.dossierAnciennes())) fs::remove(entree.path());
    if (!ecrireAtomique(dossiers.dossierAnciennes() / "etat-20000101-0000.json",
                        R"({"identite":{},"dossiers":[]})", 0600)
             .ok())
        echec("préparation de la copie impossible");
    fs::remove(donnees / "journal.txt", ec);
}

int mesurer(const std::string& cas, size_t taille, const fs::path& dossier) {
    // Every block above 64 KiB gets its own mapping, given back to the system when freed:
    // memory freed while building the document is then not silently reused by the measured
    // operation, which would hide part of its peak.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024);

    const bool plancher = cas == "plancher";
    std::string texte = documentRealiste(taille, simdjson::SIMDJSON_PADDING);
    if (cas == "depot") texte = std::string(texte.data(), texte.size()); // no spare capacity
    const size_t octets = texte.size();

    HorlogeSysteme horloge;
    Dossiers dossiers(dossier, dossier / "Documents");
    Journal journal(dossiers, horloge);
    Depot depot(dossiers, journal, horloge);
    const fs::path fichierPlancher = dossier / "plancher.json";
    if (plancher) {
        std::error_code ec;
        fs::remove(fichierPlancher, ec);
    } else {
        preparerDepot(dossiers, texte);
    }
    ::sync();

    const size_t avant = statut("VmRSS:");
    {
        std::ofstream raz("/proc/self/clear_refs");
        raz << "5";
        if (!raz.flush()) echec("remise à zéro du pic de mémoire impossible (/proc/self/clear_refs)");
    }
    auto debut = std::chrono::steady_clock::now();
    if (plancher) {
        {
            simdjson::dom::parser parseur;
            simdjson::dom::element racine;
            if (parseur.parse(simdjson::padded_string_view(texte.data(), texte.size(), texte.capacity()))
                    .get(racine) != simdjson::SUCCESS)
                echec("document invalide");
        }
        int fd = ::open(fichierPlancher.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || !ecrireTout(fd, texte) || ::fsync(fd) != 0 || ::close(fd) != 0) echec("écriture impossible");
    } else {
        depot.sauverEtat(std::move(texte));
    }
    auto fin = std::chrono::steady_clock::now();
    const size_t pic = statut("VmHWM:");

    if (!plancher) {
        std::error_code ec;
        if (fs::file_size(dossiers.fichierEtat(), ec) != octets) echec("etat.json n'a pas été écrit");
        if (auto lignes = lireFichier(dossiers.dossierDonnees() / "journal.txt"))
            echec("le dépôt a écrit dans son journal : " + *lignes);
        size_t copies = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dossiers.dossierAnciennes())) ++copies;
        if (copies != 1) echec("une copie de sécurité a été prise");
    }
    std::cout << octets << ' ' << std::chrono::duration_cast<std::chrono::nanoseconds>(fin - debut).count() << ' '
              << (pic > avant ? pic - avant : 0) << '\n';
    return 0;
}

// ---------------------------------------------------------------------------------------
// The whole run

struct Mesure {
    size_t octets = 0;
    double secondes = 0;
    size_t memoire = 0;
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
    std::istringstream(sortie) >> m.octets >> ns >> m.memoire;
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

std::string processeur() {
    std::ifstream f("/proc/cpuinfo");
    for (std::string ligne; std::getline(f, ligne);)
        if (ligne.rfind("model name", 0) == 0) return ligne.substr(ligne.find(':') + 2);
    return "?";
}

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

    const std::vector<std::string> cas = {"plancher", "depot"};
    struct Ligne {
        size_t mo;
        std::map<std::string, std::vector<Mesure>> mesures;
    };
    std::vector<Ligne> lignes;
    bool complet = true;
    for (size_t mo : tailles) {
        Ligne ligne{mo, {}};
        fs::path dossier = travail / (std::to_string(mo) + "MB");
        fs::create_directories(dossier);
        // The cases take turns, so that a slow moment of the disk does not fall on one alone.
        for (int r = 0; r < repetitions; ++r) {
            for (const auto& c : cas) {
                auto m = lancerMesure(c, mo * 1'000'000, dossier);
                if (!m) {
                    std::cerr << "mesure " << c << " de " << mo << " MB échouée\n";
                    complet = false;
                    continue;
                }
                std::cerr << mo << " MB " << c << " : " << duree(m->secondes) << ", "
                          << format("%.2f", static_cast<double>(m->memoire) / static_cast<double>(m->octets))
                          << "× en mémoire\n";
                ligne.mesures[c].push_back(*m);
            }
        }
        lignes.push_back(std::move(ligne));
        fs::remove_all(dossier);
    }
    std::string fsType = typeFs(travail);
    fs::remove_all(travail);

    std::ostringstream md;
    struct utsname u {};
    ::uname(&u);
    std::time_t maintenant = std::time(nullptr);
    char quand[32];
    std::strftime(quand, sizeof quand, "%Y-%m-%d %H:%M UTC", std::gmtime(&maintenant));
    md << "# Saving the state: `Depot::sauverEtat` against the floor\n\n"
       << "Measured by `bench/run.sh` (Release build) on " << quand << ": " << processeur() << ", "
       << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores, Linux " << u.release << "; files on " << fsType << " in "
       << base.string() << ". Each figure comes from " << repetitions
       << " runs, each in a fresh process, the cases taking turns: the median time, and the highest "
          "peak of extra memory (VmHWM after the operation, reset with `/proc/self/clear_refs` just before it, "
          "less the resident memory before it, the document already built), as a multiple of the document's "
          "size.\n\n"
       << "- **(i) floor**: simdjson DOM parse of the bytes (fresh parser, input already padded), then "
          "writing them to a new file and `fsync`.\n"
       << "- **(ii) sauverEtat**: `Depot::sauverEtat(std::move(text))` in steady state: `etat.json` exists and "
          "a safety copy younger than ten minutes is present, so no copy is taken. The text has no spare "
          "capacity, as a string copied from the page has. The text is validated in one pass over it, "
          "in place.\n\n"
       << "Goals: (ii)/(i) ≤ 1.5× in time; peak extra memory of (ii) ≤ 2× the document.\n\n"
       << "| Document | (i) floor | (ii) sauverEtat | (ii)/(i) | time goal | (i) memory | (ii) memory | "
          "memory goal |\n"
       << "|---|---:|---:|---:|:---:|---:|---:|:---:|\n";
    for (const auto& l : lignes) {
        auto temps = [&](const std::string& c) {
            std::vector<double> v;
            for (const auto& m : l.mesures.at(c)) v.push_back(m.secondes);
            return mediane(v);
        };
        auto memoire = [&](const std::string& c) {
            double pire = 0;
            for (const auto& m : l.mesures.at(c))
                pire = std::max(pire, static_cast<double>(m.memoire) / static_cast<double>(m.octets));
            return pire;
        };
        if (cas.end() != std::find_if(cas.begin(), cas.end(), [&](const auto& c) { return !l.mesures.count(c); })) {
            md << "| " << l.mo << " MB | measure failed | | | | | | |\n";
            continue;
        }
        double ratio = temps("depot") / temps("plancher");
        double memDepot = memoire("depot");
        md << "| " << format("%.1f MB", static_cast<double>(l.mesures.at("depot").front().octets) / 1e6) << " | "
           << duree(temps("plancher")) << " | " << duree(temps("depot")) << " | " << format("%.2f×", ratio) << " | "
           << (ratio <= 1.5 ? "met" : "**missed**") << " | " << format("%.2f×", memoire("plancher")) << " | "
           << format("%.2f×", memDepot) << " | " << (memDepot <= 2 ? "met" : "**missed**") << " |\n";
    }
    if (!complet) md << "\nSome measures failed; see the program's error output.\n";

    if (sortie.empty()) {
        std::cout << md.str();
    } else {
        fs::path provisoire = sortie;
        provisoire += ".tmp";
        std::ofstream(provisoire) << md.str();
        fs::rename(provisoire, sortie);
        std::cerr << "résultats dans " << sortie << '\n';
    }
    return complet ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--mesure")
        return mesurer(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    return principal(argc, argv);
}
