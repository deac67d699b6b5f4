#include "alertes_gtk.h"

#include "gobjet.h"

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

namespace {

GtkWidget* dialogue(GtkWindow* parent, const Alerte& alerte, GtkMessageType type) {
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                          alerte.message.c_str());
    if (!alerte.informatif.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", alerte.informatif.c_str());
    int id = 1000;
    for (const auto& bouton : alerte.boutons) gtk_dialog_add_button(GTK_DIALOG(d), bouton.c_str(), id++);
    // The first button is the default one, answered by the Return key.
    gtk_dialog_set_default_response(GTK_DIALOG(d), 1000);
    gtk_window_set_title(GTK_WINDOW(d), "Kavelo");
    return d;
}

// Closing the dialog by the window manager answers like the last button.
int reponseDe(int reponse, const Alerte& alerte) {
    return reponse < 1000 ? 1000 + static_cast<int>(alerte.boutons.size()) - 1 : reponse;
}

} // namespace

void AlertesGtk::feuille(GtkWindow* parent, const Alerte& alerte, GtkMessageType type,
                         std::function<void(int)> reponse) {
    GtkWidget* d = dialogue(parent, alerte, type);
    struct Suite {
        std::function<void(int)> f;
        int boutons;
    };
    auto* suite = new Suite{std::move(reponse), static_cast<int>(alerte.boutons.size())};
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int r, gpointer p) {
        auto* s = static_cast<Suite*>(p);
        auto f = std::move(s->f);
        int boutons = s->boutons;
        gtk_window_destroy(GTK_WINDOW(dlg)); // frees the Suite
        if (f) f(r < 1000 ? 1000 + boutons - 1 : r);
    }), suite, detruireClosure<Suite>, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(d));
}

int AlertesGtk::montrer(const Alerte& alerte) {
    GtkWidget* dialogue = kavelo::dialogue(parent_, alerte, GTK_MESSAGE_WARNING);

    Attente attente;
    g_signal_connect(dialogue, "response", G_CALLBACK(surReponse), &attente);
    gtk_window_present(GTK_WINDOW(dialogue));
    while (!attente.finie) g_main_context_iteration(nullptr, TRUE);
    // Closing the dialog by the window manager never means "take it back".
    return reponseDe(attente.reponse, alerte);
}

} // namespace kavelo
