#pragma once

// Keys, signatures and feeds of the update tests' own making.

#include <sodium.h>

#include <cstdlib>

#include <string>
#include <string_view>
#include <vector>

#include "signature.h"

namespace kavelo::test {

// An Ed25519 key pair made for the test.
struct Cles {
    unsigned char publique[crypto_sign_PUBLICKEYBYTES];
    unsigned char secrete[crypto_sign_SECRETKEYBYTES];
    Cles() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(publique, secrete);
    }
    std::string publiqueBase64() const {
        return versBase64(std::string_view(reinterpret_cast<const char*>(publique), sizeof publique));
    }
    std::string signer(std::string_view octets) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(octets.data()), octets.size(),
                             secrete);
        return versBase64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
    // The feed followed by its signature comment.
    std::string signerFlux(const std::string& flux) const {
        return flux + "<!-- signature-ed25519: " + signer(flux) + " -->\n";
    }
};

struct ItemTest {
    std::string version;
    std::string url;
    std::string longueur;
    std::string signature;
    bool critique = false;
    std::string notes = "Corrections.";
};

inline std::string fluxDe(const std::vector<ItemTest>& items) {
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n"
                    "<channel><title>Kavelo</title>\n";
    for (const ItemTest& i : items) {
        x += "<item><title>Kavelo " + i.version + "</title>\n<sparkle:version>" + i.version +
             "</sparkle:version>\n<sparkle:shortVersionString>" + i.version +
             "</sparkle:shortVersionString>\n<description><![CDATA[" + i.notes + "]]></description>\n";
        if (i.critique) x += "<sparkle:criticalUpdate/>\n";
        x += "<enclosure url=\"" + i.url + "\" length=\"" + i.longueur + "\" type=\"application/octet-stream\"";
        if (!i.signature.empty()) x += " sparkle:edSignature=\"" + i.signature + "\"";
        x += "/>\n</item>\n";
    }
    return x + "</channel></rss>\n";
}

} // namespace kavelo::test
