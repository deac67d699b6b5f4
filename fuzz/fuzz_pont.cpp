// The bridge: any message name among the page's, any JSON body, from the main frame of the
// application's own page. Checks drop what they must; nothing crashes on the way.

#include <cstdint>
#include <filesystem>
#include <string>

#include "noms_messages.h"
#include "pont.h"
#include "valeur.h"
#include "verifier.h"

namespace {

struct Rien final : kavelo::Services {
    void ia(const kavelo::Valeur&, const std::string&) override {}
    void matiere(const kavelo::Valeur&, const std::string&, const std::string&) override {}
    void agenda(const kavelo::Valeur&) override {}
    void icone(const kavelo::Valeur&) override {}
    void plein(bool) override {}
    void ouvrir() override {}
    void sauverEtat(std::string) override {}
    void journal(std::string_view) override {}
    void copieImmediate(const std::optional<std::string>&) override {}
    void enregistrerFichier(const std::string&, const std::string&, bool) override {}
    void pdf(const kavelo::Valeur&) override {}
    void mail(const kavelo::Valeur&) override {}
    bool impressionEnCours() const override { return false; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static Rien services;
    const size_t n = sizeof(kavelo::nomsMessages) / sizeof(kavelo::nomsMessages[0]);
    kavelo::Message m;
    m.nom = data[0] < n ? kavelo::nomsMessages[data[0]] : std::string(reinterpret_cast<const char*>(data), 1);
    m.cadrePrincipal = (data[1] & 1) != 0;
    m.url = (data[1] & 2) ? "file://" + (ressourcesFuzz() / "tavero.html").string() : "https://ailleurs.example/";
    std::string corps(reinterpret_cast<const char*>(data + 2), size - 2);
    if (auto v = kavelo::lireJson(std::move(corps))) m.corps = std::move(*v);
    else m.corps.v = std::string(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)kavelo::recevoir(std::move(m), ressourcesFuzz(), services);
    (void)kavelo::ligneDeLaPage(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
