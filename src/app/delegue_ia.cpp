// The message "ia": the assistant's front, created at the first message and kept until the
// process ends, and its single reply per request into the page.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <glib.h>

#include "delegue.h"
#include "gobjet.h"
#include "ia.h"
#if KAVELO_LLAMA
#include "modele_llama.h"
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

// The front and what it works with, one for the whole run.
struct Assistant {
    explicit Assistant([[maybe_unused]] const fs::path& donnees)
#if KAVELO_LLAMA
        : modele(ia::ReglagesLlama{fichierModele(donnees), assistantDesactive, 0, 4096, 3}, planificateur),
          moteur(modele, planificateur), front(&moteur)
#else
        : front(nullptr)
#endif
    {
    }
    ia::PlanificateurGlib planificateur;
#if KAVELO_LLAMA
    ia::ModeleLlama modele;
    ia::MoteurLocal moteur;
#endif
    ia::IALocale front;
};

} // namespace

void Delegue::ia(const Valeur& corps, const std::string& id) {
    static Assistant partage(dossiers_.dossierDonnees());
    partage.front.traiter(corps, [this, id](ia::Resultat r) {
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
