// A plan's steps as the page sends them, and the calendar text made of them: no key, title
// or note can add a line, a property or a second event to the calendar.

#include <cstdint>
#include <string>

#include "agenda.h"
#include "valeur.h"
#include "verifier.h"

namespace {

size_t compter(const std::string& texte, std::string_view motif) {
    size_t n = 0;
    for (size_t i = texte.find(motif); i != std::string::npos; i = texte.find(motif, i + 1)) ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string texte(reinterpret_cast<const char*>(data), size);
    const std::string plan = kavelo::planEncode(texte);
    auto v = kavelo::lireJson(std::move(texte));
    if (!v || !v->tableau()) return 0;
    const auto etapes = kavelo::lireEtapes(*v->tableau());
    for (const auto& e : etapes) {
        VERIFIER(!(e.fin < e.debut));
        kavelo::Evenement ev{"", kavelo::etiquetteAgenda(plan, e.cle), e.debut, kavelo::lendemain(e.fin), e.titre,
                             e.notes};
        const std::string ical = kavelo::veventIcal(ev, e.cle, "20261216T000000Z");
        // Every line ends with CRLF, and the only lines that start a component or a
        // property of ours are our own.
        VERIFIER(compter(ical, "\r\nBEGIN:") == 0 && ical.rfind("BEGIN:VEVENT\r\n", 0) == 0);
        VERIFIER(compter(ical, "\nEND:") == 1);
        VERIFIER(compter(ical, "\r\n") == compter(ical, "\n"));
        VERIFIER(compter(ical, "\r") == compter(ical, "\r\n"));
        VERIFIER(compter(ical, "\r\nURL:") == 1);
    }
    return 0;
}
