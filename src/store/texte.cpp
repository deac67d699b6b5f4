#include "texte.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace kavelo {

namespace {

std::string formater(std::string_view motif, const char* locale, Instant quand) {
    UErrorCode statut = U_ZERO_ERROR;
    // A new formatter per call, in the zone that ICU read at its first use in this process:
    // a change of the system's zone is followed from the next start.
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(icu::StringPiece(motif.data(),
                                     static_cast<int32_t>(motif.size()))),
                                 icu::Locale(locale), statut);
    if (U_FAILURE(statut)) return {};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quand.time_since_epoch()).count();
    icu::UnicodeString sortie;
    format.format(static_cast<UDate>(ms), sortie);
    std::string resultat;
    sortie.toUTF8String(resultat);
    return resultat;
}

bool aRetirer(UChar32 c) {
    auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool aRogner(UChar32 c) { return c == '.' || c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

} // namespace

std::string horodatage(std::string_view motif, Instant quand) { return formater(motif, "en_US_POSIX", quand); }

std::string dateLisible(Instant quand) { return formater("d MMMM yyyy 'à' HH 'h' mm", "fr_CH", quand); }

std::string premiersCaracteres(std::string_view texte, size_t n) {
    UErrorCode statut = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, texte.data(), static_cast<int64_t>(texte.size()), &statut);
    if (U_FAILURE(statut)) return std::string(texte);
    std::unique_ptr<UText, decltype(&utext_close)> garde(ut, utext_close);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), statut));
    if (U_FAILURE(statut)) return std::string(texte);
    it->setText(ut, statut);
    if (U_FAILURE(statut)) return std::string(texte);
    int32_t fin = it->first();
    for (size_t i = 0; i < n; ++i) {
        int32_t suivant = it->next();
        if (suivant == icu::BreakIterator::DONE) return std::string(texte);
        fin = suivant;
    }
    // Over UTF-8, the iterator's positions are byte offsets.
    return std::string(texte.substr(0, static_cast<size_t>(fin)));
}

std::string nomSur(std::string_view texte, std::string_view defaut) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(texte.data(), static_cast<int32_t>(texte.size())));
    icu::UnicodeString nom;
    for (int32_t i = 0; i < source.length();) {
        UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        if (aRetirer(c)) continue;
        if (c == '/' || c == ':' || c == '\\') c = '-';
        // A run of periods becomes one period.
        if (c == '.' && nom.length() > 0 && nom.charAt(nom.length() - 1) == '.') continue;
        nom.append(c);
    }
    int32_t debut = 0;
    int32_t fin = nom.length();
    while (debut < fin && aRogner(nom.char32At(debut))) debut += U16_LENGTH(nom.char32At(debut));
    while (fin > debut) {
        int32_t avant = nom.moveIndex32(fin, -1);
        if (!aRogner(nom.char32At(avant))) break;
        fin = avant;
    }
    if (debut == fin) return std::string(defaut);
    std::string resultat;
    nom.tempSubStringBetween(debut, fin).toUTF8String(resultat);
    return premiersCaracteres(resultat, 180);
}

} // namespace kavelo
