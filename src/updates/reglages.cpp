#include "reglages.h"

#include <glib.h>

#include "fichiers.h"

namespace kavelo {

namespace {

constexpr const char* kGroupe = "Kavelo";

struct Cles {
    GKeyFile* f = g_key_file_new();
    ~Cles() { g_key_file_unref(f); }
    Cles() = default;
    Cles(const Cles&) = delete;
    Cles& operator=(const Cles&) = delete;
};

void charger(Cles& cles, const fs::path& fichier) {
    g_key_file_load_from_file(cles.f, fichier.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
}

void garder(Cles& cles, const fs::path& fichier) {
    gsize n = 0;
    gchar* texte = g_key_file_to_data(cles.f, &n, nullptr);
    std::error_code ec;
    fs::create_directories(fichier.parent_path(), ec);
    (void)ecrireAtomique(fichier, std::string_view(texte ? texte : "", texte ? n : 0), 0600);
    g_free(texte);
}

} // namespace

fs::path ReglagesFichier::fichierSysteme() { return fs::path(g_get_user_config_dir()) / "kavelo" / "reglages.ini"; }

std::optional<std::string> ReglagesFichier::lire(std::string_view cle) const {
    Cles cles;
    charger(cles, fichier_);
    const std::string nom(cle);
    gchar* v = g_key_file_get_string(cles.f, kGroupe, nom.c_str(), nullptr);
    if (!v) return std::nullopt;
    std::string valeur(v);
    g_free(v);
    return valeur;
}

void ReglagesFichier::ecrire(std::string_view cle, std::string_view valeur) {
    Cles cles;
    charger(cles, fichier_);
    const std::string nom(cle), texte(valeur);
    g_key_file_set_string(cles.f, kGroupe, nom.c_str(), texte.c_str());
    garder(cles, fichier_);
}

void ReglagesFichier::retirer(std::string_view cle) {
    Cles cles;
    charger(cles, fichier_);
    const std::string nom(cle);
    if (!g_key_file_has_key(cles.f, kGroupe, nom.c_str(), nullptr)) return;
    g_key_file_remove_key(cles.f, kGroupe, nom.c_str(), nullptr);
    garder(cles, fichier_);
}

} // namespace kavelo
