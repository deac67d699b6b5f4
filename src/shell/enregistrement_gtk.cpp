#include "enregistrement_gtk.h"

#include <sys/stat.h>

#include <memory>

#include "gobjet.h"

namespace kavelo {

namespace {

using Reponse = std::function<void(std::optional<fs::path>)>;

struct Demande {
    ChoixEnregistrementGtk* choix;
    std::string type;
    Reponse reponse;
    fs::path cible; // the name the replace question is about
};

} // namespace

void ChoixEnregistrementGtk::enregistrerSous(const TypeExport& demande, const fs::path& dossier, Reponse reponse) {
    GtkFileChooserNative* choix =
        gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(choix), TRUE);
    {
        Objet<GtkFileFilter> filtre(gtk_file_filter_new());
        std::string ext = demande.type;
        for (auto& c : ext) c = static_cast<char>(g_ascii_toupper(c));
        gtk_file_filter_set_name(filtre.get(), ext.c_str());
        gtk_file_filter_add_suffix(filtre.get(), demande.type.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(choix), filtre.get());
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(choix), filtre.get());
    }
    Objet<GFile> depart(g_file_new_for_path(dossier.c_str()));
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(choix), depart.get(), nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(choix), demande.nom.c_str());

    auto* suite = new Demande{this, demande.type, std::move(reponse), {}};
    g_signal_connect(choix, "response", G_CALLBACK(+[](GtkNativeDialog* d, int r, gpointer p) {
        std::unique_ptr<Demande> s(static_cast<Demande*>(p));
        std::optional<fs::path> chemin;
        if (r == GTK_RESPONSE_ACCEPT) {
            if (Objet<GFile> fichier{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))}) {
                if (Chaine c{g_file_get_path(fichier.get())}) chemin = fs::path(c.get());
            }
        }
        g_object_unref(d);
        if (!chemin) {
            s->reponse(std::nullopt);
            return;
        }
        s->choix->conclure(*chemin, s->type, std::move(s->reponse));
    }), suite);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(choix));
}

void ChoixEnregistrementGtk::conclure(const fs::path& choisi, const std::string& type, Reponse reponse) {
    const fs::path cible = choisi.parent_path() / nomPourType(choisi.filename().string(), type);
    // The dialog itself asked before replacing the name it was given; the name with its
    // extension is another file, which nobody has asked about yet.
    struct stat st {};
    if (cible == choisi || ::lstat(cible.c_str(), &st) != 0) {
        reponse(cible);
        return;
    }
    const std::string nom = cible.filename().string();
    GtkWidget* d = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "« %s » existe déjà.", nom.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "Voulez-vous le remplacer ?");
    gtk_dialog_add_button(GTK_DIALOG(d), "Annuler", GTK_RESPONSE_CANCEL);
    GtkWidget* remplacer = gtk_dialog_add_button(GTK_DIALOG(d), "Remplacer", GTK_RESPONSE_ACCEPT);
    gtk_widget_add_css_class(remplacer, "destructive-action");
    // Return, Escape and the window's close button never replace a file.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(d), "Kavelo");

    auto* suite = new Demande{this, type, std::move(reponse), cible};
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int r, gpointer p) {
        std::unique_ptr<Demande> s(static_cast<Demande*>(p));
        const fs::path& fichier = s->cible;
        gtk_window_destroy(GTK_WINDOW(dlg));
        if (r == GTK_RESPONSE_ACCEPT) {
            s->reponse(fichier);
            return;
        }
        // As the dialog's own question does, declining goes back to the dialog, with the
        // name as it would have been written, so that another one can be chosen.
        s->choix->enregistrerSous({s->type, fichier.filename().string()}, fichier.parent_path(),
                                  std::move(s->reponse));
    }), suite);
    gtk_window_present(GTK_WINDOW(d));
}

} // namespace kavelo
