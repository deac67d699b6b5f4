// The message "ia": the assistant's front, created at the first message and kept until the
// application quits (its work is stopped there, before the process ends), and its single
// reply per request into the page; the download of the default model when the page warms
// the assistant up and the data folder has no model file.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <glib.h>

#include "alertes_gtk.h"
#include "delegue.h"
#include "gobjet.h"
#include "ia.h"
#if KAVELO_LLAMA
#include "kavelo/config_modele.h"
#include "modele_llama.h"
#include "obtention_modele.h"
#include "telechargement.h"
#endif

namespace kavelo {

namespace {

#if KAVELO_LLAMA
// The model file: "assistant.gguf" in the data folder, else the first GGUF file the user
// put there; "assistant.gguf" (absent, so "telechargement") when there is none.
fs::path fichierModele(const fs::path& donnees) {
    fs::path defaut = donnees / "assistant.gguf";
    std::error_code ec;
    if (fs::exists(defaut, ec)) return defaut;
    std::vector<fs::path> autres;
    for (fs::directory_iterator it(donnees, ec), fin; !ec && it != fin; it.increment(ec))
        if (it->path().extension() == ".gguf" && it->is_regular_file(ec)) autres.push_back(it->path());
    std::sort(autres.begin(), autres.end());
    return autres.empty() ? defaut : autres.front();
}

// Whether the user switched the assistant off: "desactive=true" in the group [assistant]
// of $XDG_CONFIG_HOME/kavelo/assistant.ini.
bool assistantDesactive() {
    const fs::path f = fs::path(g_get_user_config_dir()) / "kavelo" / "assistant.ini";
    GKeyFile* cles = g_key_file_new();
    bool desactive = false;
    if (g_key_file_load_from_file(cles, f.c_str(), G_KEY_FILE_NONE, nullptr))
        desactive = g_key_file_get_boolean(cles, "assistant", "desactive", nullptr);
    g_key_file_free(cles);
    return desactive;
}
#endif

} // namespace

// The front and what it works with, one for the whole run.
class Assistant {
public:
    Assistant([[maybe_unused]] Delegue& proprietaire, [[maybe_unused]] const fs::path& dossier)
#if KAVELO_LLAMA
        : delegue(proprietaire), donnees(dossier),
          modele(ia::ReglagesLlama{fichierModele(dossier), assistantDesactive, 0, 4096, 3,
                                   [&proprietaire](const std::string& ligne) { proprietaire.journal(ligne); }},
                 planificateur),
          moteur(modele, planificateur), front(&moteur)
#else
        : front(nullptr)
#endif
    {
#if KAVELO_LLAMA
        moteur.poserSurModeleAbsent([this] { obtenirModele(); });
#endif
    }
#if KAVELO_LLAMA
    ~Assistant() { arreter(); }
    Assistant(const Assistant&) = delete;
    Assistant& operator=(const Assistant&) = delete;

    void arreter() {
        annule = true;
        if (fil.joinable()) fil.join();
        modele.arreter();
    }

    // The default model into the data folder, on a thread of its own, one download at a
    // time; after a failure the next warm-up tries again, resuming what arrived.
    void obtenirModele() {
        if (enCours) return;
        const fs::path destination = donnees / "assistant.gguf";
        // A model file the user put in the folder since the start: taken at the next start.
        if (fichierModele(donnees) != destination) return;
        if (fil.joinable()) fil.join(); // the previous attempt's thread, already at its end
        enCours = true;
        fil = std::thread([this, destination] {
            ia::ObtentionModele obtention(
                destination, ia::SourceModele{KAVELO_URL_MODELE, KAVELO_TAILLE_MODELE, KAVELO_SHA256_MODELE},
                [](const std::string& url, std::FILE* f, std::uint64_t depuis, std::uint64_t limite,
                   const ia::ProgressionModele& progression, const std::atomic<bool>& arret) {
                    return telecharger(url, nullptr, f, limite, progression, arret, depuis);
                });
            // The window hears of each thousandth, or of each mebibyte when the total is unknown.
            long long dernier = 0;
            const auto progression = [this, &dernier](std::uint64_t recu, std::uint64_t total) {
                const long long etape = total ? static_cast<long long>(recu * 1000 / total) + 1
                                              : -1 - static_cast<long long>(recu >> 20);
                if (etape == dernier) return;
                dernier = etape;
                const double fraction = total ? static_cast<double>(recu) / static_cast<double>(total) : -1.0;
                planificateur.principal([this, fraction] {
                    if (delegue.fenetre) delegue.fenetre->progressionModele(fraction);
                });
            };
            const ia::ObtentionModele::Issue issue = obtention.obtenir(progression, annule);
            planificateur.principal([this, issue] {
                enCours = false;
                if (delegue.fenetre) delegue.fenetre->progressionModele(std::nullopt);
                if (issue.etat == ia::ObtentionModele::Etat::telecharge)
                    delegue.journal("modèle de l’assistant téléchargé");
                else if (issue.etat == ia::ObtentionModele::Etat::echec) {
                    delegue.journal("téléchargement du modèle impossible : " + issue.raison);
                    // The page only knows the model is still missing: the user hears why here.
                    if (delegue.fenetre && !annule)
                        AlertesGtk::feuille(delegue.fenetre->fenetre(),
                                            {"Le modèle de l’assistant n’a pas pu être téléchargé.",
                                             "Le téléchargement s’est arrêté : " + issue.raison +
                                                 ".\nCliquez de nouveau dans le champ de question pour le reprendre.",
                                             {"D’accord"}},
                                            GTK_MESSAGE_WARNING, {});
                }
            });
        });
    }

    Delegue& delegue;
    fs::path donnees;
    bool enCours = false;         // main thread
    std::atomic<bool> annule{false}; // set when the process ends
    std::thread fil;
#endif
    ia::PlanificateurGlib planificateur;
#if KAVELO_LLAMA
    ia::ModeleLlama modele;
    ia::MoteurLocal moteur;
#endif
    ia::IALocale front;
#if !KAVELO_LLAMA
    void arreter() {}
#endif
};

void Delegue::arreterAssistant() {
    if (assistant_) assistant_->arreter();
}

void Delegue::ia(const Valeur& corps, const std::string& id) {
    if (!assistant_) assistant_ = std::make_shared<Assistant>(*this, dossiers_.dossierDonnees());
    assistant_->front.traiter(corps, [this, id](ia::Resultat r) {
        // The delegate lives as long as the process; without a web view the reply is dropped.
        if (!fenetre) return;
        // WebKit hands a called function numbers, texts and dictionaries only, and a reply
        // holds flags ("dispo", "ok"): it travels as JSON text, made valid UTF-8, and the page
        // receives the plain object.
        const std::string json = ecrireJson(Valeur{std::move(r)});
        Chaine valide(g_utf8_make_valid(json.data(), static_cast<gssize>(json.size())));
        fenetre->appeler("window.__iaRetour && window.__iaRetour(cle, JSON.parse(r))",
                         {{"cle", Valeur{id}}, {"r", Valeur{std::string(valide.get())}}});
    });
}

} // namespace kavelo
