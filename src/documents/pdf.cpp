#include "pdf.h"

#include "texte.h"

namespace kavelo {

Papier papier(const Valeur& demande) {
    if (const Valeur* mm = demande.entree("mm")) {
        const auto* t = mm->tableau();
        if (t && t->size() == 2) {
            const double* l = (*t)[0].nombre();
            const double* h = (*t)[1].nombre();
            auto valide = [](const double* x) { return x && *x >= 50 && *x <= 1000; };
            if (valide(l) && valide(h)) return {*l * 72 / 25.4, *h * 72 / 25.4};
        }
    }
    return paysage(demande) ? Papier{842, 595} : Papier{595, 842};
}

bool paysage(const Valeur& demande) {
    const std::string* sens = demande.texteDe("sens");
    return sens && *sens == "paysage";
}

std::string nomDocument(const Valeur& demande) {
    const std::string* nom = demande.texteDe("nom");
    return nomSur(nom ? *nom : "Document", "Document");
}

} // namespace kavelo
