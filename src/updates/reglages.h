#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

namespace fs = std::filesystem;

// The user's persistent settings, text values under names ("kavelo.versionRequise").
class Reglages {
public:
    virtual ~Reglages() = default;
    virtual std::optional<std::string> lire(std::string_view cle) const = 0;
    virtual void ecrire(std::string_view cle, std::string_view valeur) = 0;
    virtual void retirer(std::string_view cle) = 0;
};

// The settings in a small key file ("reglages.ini" in $XDG_CONFIG_HOME/kavelo), read at
// each call and written atomically (mode 0600) at each change; a file that cannot be read
// counts as empty. Values are kept in the group "Kavelo" under their own names.
class ReglagesFichier final : public Reglages {
public:
    explicit ReglagesFichier(fs::path fichier) : fichier_(std::move(fichier)) {}
    // $XDG_CONFIG_HOME/kavelo/reglages.ini
    static fs::path fichierSysteme();

    std::optional<std::string> lire(std::string_view cle) const override;
    void ecrire(std::string_view cle, std::string_view valeur) override;
    void retirer(std::string_view cle) override;

private:
    fs::path fichier_;
};

} // namespace kavelo
