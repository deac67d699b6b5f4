#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelo {

// One update of the feed: an RSS item in the common desktop-update feed format, whose
// extensions live in the namespace kNamespaceFlux.
struct ElementFlux {
    std::string titre;
    std::string version;       // <sparkle:version>, else the enclosure's sparkle:version
    std::string versionCourte; // <sparkle:shortVersionString>, same fallback
    std::string notes;         // <description>
    std::string lienNotes;     // <sparkle:releaseNotesLink>
    std::string url;           // the enclosure's url
    std::uint64_t longueur = 0;  // the enclosure's length, in bytes
    std::string signature;     // the enclosure's sparkle:edSignature (Base64)
    bool critique = false;     // <sparkle:criticalUpdate/>
    // The criticalUpdate element's sparkle:version: critical only for versions older than
    // it; empty when the mark applies to every older version.
    std::string critiqueAvant;
};

inline constexpr const char* kNamespaceFlux = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Reads the feed's items, in their order. Nothing, with a French reason in `erreur`, when
// the text is not a well-formed RSS document; a document type declaration is refused (no
// entities, nothing fetched). Items without an enclosure URL are left out.
std::optional<std::vector<ElementFlux>> lireFlux(std::string_view xml, std::string& erreur);

// Whether an address may be fetched: https, or http to the loopback interface only
// (127.0.0.0/8, ::1, "localhost"), never with user information in it.
bool adresseAcceptee(std::string_view url);

// The update to offer to a running version: the newest item strictly newer than it
// (never the same or an older one), or nothing. It counts as critical when it or any
// other item newer than the running version carries the critical mark that applies to
// that running version, so that skipping over a critical version never loses its mark.
std::optional<ElementFlux> choisirMiseAJour(const std::vector<ElementFlux>& elements, std::string_view versionCourante);

} // namespace kavelo
