#include "reglages.h"

#include <glib.h>

#include "fichiers.h"

namespace kavelo {

namespace {

constexpr const char* kGroupe = "Kavelo";

GKeyFile* charger(const fs::path& fichier) {
    GKeyFile* cles = g_key_file_new();
    g_key_file_load_from_file(cles, fichier.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    return cles;
}

void garder(GKeyFile* cles, const fs::path& fichier) {
    gsize n = 0;
    g_autofree gchar* texte = g_key_file_to_data(cles, &n, nullptr);
    std::error_code ec;
    fs::create_directories(fichier.parent_path(), ec);
    (void)ecrireAtomique(fichier, std::string_view(texte ? texte : "", texte ? n : 0), 0600);
}

} // namespace

fs::path ReglagesFichier::fichierSysteme() { return fs::path(g_get_user_config_dir()) / "kavelo" / "reglages.ini"; }

std::optional<std::string> ReglagesFichier::lire(std::string_view cle) const {
    g_autoptr(GKeyFile) cles = charger(fichier_);
    g_autofree gchar* v = g_key_file_get_string(cles, kGroupe, std::string(cle).c_str(), nullptr);
    if (!v) return std::nullopt;
    return std::string(v);
}

// A value already there is not written again (the daily check of a critical update would
// otherwise rewrite and flush the same file every day).
void ReglagesFichier::ecrire(std::string_view cle, std::string_view valeur) {
    g_autoptr(GKeyFile) cles = charger(fichier_);
    const std::string nom(cle), texte(valeur);
    g_autofree gchar* avant = g_key_file_get_string(cles, kGroupe, nom.c_str(), nullptr);
    if (avant && texte == avant) return;
    g_key_file_set_string(cles, kGroupe, nom.c_str(), texte.c_str());
    garder(cles, fichier_);
}

void ReglagesFichier::retirer(std::string_view cle) {
    g_autoptr(GKeyFile) cles = charger(fichier_);
    const std::string nom(cle);
    if (!g_key_file_has_key(cles, kGroupe, nom.c_str(), nullptr)) return;
    g_key_file_remove_key(cles, kGroupe, nom.c_str(), nullptr);
    garder(cles, fichier_);
}

} // namespace kavelo
