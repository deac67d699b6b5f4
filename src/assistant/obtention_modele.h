#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace kavelo::ia {

// Where the default model comes from: its address, its size in bytes (0 when not pinned:
// the server's length counts, up to `ObtentionModele::plafond`) and its SHA-256 in hexadecimal.
struct SourceModele {
    std::string url;
    std::uint64_t taille = 0;
    std::string sha256;
};

// Progress of the whole file: bytes held, and its total when known (else 0).
using ProgressionModele = std::function<void(std::uint64_t recu, std::uint64_t total)>;

// The download port: fetches `url` into `fichier` (opened for appending), which already
// holds `depuis` bytes of it, asking only for the rest; a server that cannot send the rest
// is asked for the whole file, `fichier` emptied first. The whole file may not exceed
// `limite` bytes. `progression` counts the whole file; `annule` stops the transfer soon after
// it is set. Returns the empty text on success, else the French reason.
using Telechargeur = std::function<std::string(const std::string& url, std::FILE* fichier, std::uint64_t depuis,
                                               std::uint64_t limite, const ProgressionModele& progression,
                                               const std::atomic<bool>& annule)>;

// Fetching the default model into the data folder, on the calling thread (it blocks: run it
// off the main thread). The bytes go to a partial file beside the destination, kept between
// attempts so that the next one resumes it; the whole is checked (size, SHA-256), written to
// disk and renamed to the destination at once. A file already at the destination, or one
// the user puts there meanwhile, is kept as it is.
class ObtentionModele {
public:
    enum class Etat {
        telecharge, // the destination now holds the checked model
        present,    // a file was already at the destination (or appeared there): nothing done
        echec,      // see `raison`; the partial file is kept when the next attempt can resume it
    };
    struct Issue {
        Etat etat = Etat::echec;
        std::string raison; // French, for the log
    };

    // The largest file taken when the size is not pinned.
    static constexpr std::uint64_t plafond = std::uint64_t{2} << 30;

    ObtentionModele(std::filesystem::path destination, SourceModele source, Telechargeur telechargeur);

    Issue obtenir(const ProgressionModele& progression, const std::atomic<bool>& annule);

    const std::filesystem::path& destination() const { return destination_; }
    // The partial file: the destination's name plus ".partiel", so never taken for a model.
    std::filesystem::path partiel() const;

private:
    std::filesystem::path destination_;
    SourceModele source_;
    Telechargeur telechargeur_;
};

// The SHA-256 of a file in lowercase hexadecimal; empty when it cannot be read.
std::string empreinteSha256(const std::filesystem::path& fichier);

} // namespace kavelo::ia
