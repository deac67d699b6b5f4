#include "alertes_gtk.h"

namespace kavelo {

namespace {

struct Attente {
    int reponse = 0;
    bool finie = false;
};

void surReponse(GtkDialog* dialogue, int reponse, gpointer donnees) {
    auto* attente = static_cast<Attente*>(donnees);
    attente->reponse = reponse;
    attente->finie = true;
    gtk_window_destroy(GTK_WINDOW(dialogue));
}

} // namespace

int AlertesGtk::montrer(const Alerte& alerte) {
    GtkWidget* dialogue = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                                 "%s", alerte.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialogue), "%s", alerte.informatif.c_str());
    int id = 1000;
    for (const auto& bouton : alerte.boutons) gtk_dialog_add_button(GTK_DIALOG(dialogue), bouton.c_str(), id++);
    // The first button is the default one, answered by the Return key.
    gtk_dialog_set_default_response(GTK_DIALOG(dialogue), 1000);
    gtk_window_set_title(GTK_WINDOW(dialogue), "Kavelo");

    Attente attente;
    g_signal_connect(dialogue, "response", G_CALLBACK(surReponse), &attente);
    gtk_window_present(GTK_WINDOW(dialogue));
    while (!attente.finie) g_main_context_iteration(nullptr, TRUE);
    // Closing the dialog by the window manager answers like the last button: never "take it back".
    if (attente.reponse < 1000) return 1000 + static_cast<int>(alerte.boutons.size()) - 1;
    return attente.reponse;
}

} // namespace kavelo
