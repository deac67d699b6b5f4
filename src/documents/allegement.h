#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

namespace kavelo {

namespace fs = std::filesystem;

// The size the attachments of one message together should not exceed.
inline constexpr std::uint64_t limiteMail = 9'500'000;

// How the images of a PDF are re-encoded: the larger side of each image at most `cote`
// pixels (never below 64), as JPEG at `qualite` (0 to 100).
struct ReglageImages {
    int cote;
    int qualite;
};

// The lightening steps for mail, tried in this order.
inline constexpr std::array<ReglageImages, 8> etapesAllegement{{
    {2400, 82}, {2000, 78}, {1800, 75}, {1600, 70}, {1400, 65}, {1200, 60}, {1000, 55}, {800, 50}}};

// A file's size in bytes, or the largest integer when it cannot be read.
std::uint64_t tailleFichier(const fs::path& fichier);
// a + b, stopping at the largest integer.
std::uint64_t sommeBornee(std::uint64_t a, std::uint64_t b);

// What one rewriting of a PDF gives.
struct Reecriture {
    bool lu = false;         // the source is a PDF we may rewrite (readable, not encrypted)
    bool change = false;     // at least one image was re-encoded, and the result written
    std::uint64_t taille = 0; // of the result, when written
    std::string erreur;      // why the source could not be read or the result written
};

// Rewrites a PDF with every raster image re-encoded by `reglage`: scaled down by area
// averaging (each new pixel the mean of what it covers), its soft mask scaled with it and
// kept lossless, as JPEG. Text, vectors and everything else are copied as they are.
// Stencil masks, colour-key masked images and images in encodings we cannot decode (JBIG2,
// CCITT, JPEG 2000) are left alone. An image small enough already is kept as it is when
// its re-encoding would not be smaller. Images are decoded, scaled and encoded row by row,
// never held whole. The result is written at `cible`, which appears complete under its
// name, only when something changed. Runs on any thread; nothing is shared between calls.
Reecriture reecrireImages(const fs::path& source, const fs::path& cible, const ReglageImages& reglage);

// Rewrites a PDF for keeping: photographs (many colours, opaque) re-encoded as JPEG at
// quality 92 and their own pixel size; flat images (few colours, drawings, logos) and
// images with transparency kept lossless, as they are. `cible` may be `source`.
Reecriture compacterImages(const fs::path& source, const fs::path& cible);

// Makes the PDF at `source` light enough for `budget` bytes and writes it at `cible`, which
// appears complete under its name: a source within the budget, or one that cannot be read
// as a PDF, is copied as it is; else the steps are tried in order, each from the source,
// and the first within the budget wins; when none fits, `cible` keeps the last step's
// output. Gives the size of `cible` (tailleFichier). `etape` is told each step as it starts
// (1 to 8), on the calling thread. Long work: never on the main thread.
std::uint64_t alleger(const fs::path& source, const fs::path& cible, std::uint64_t budget,
                      const std::function<void(int)>& etape = {});

// Replaces the PDF at `fichier` with its compacted form when that changes anything. False
// only when the file was readable and changed but could not be replaced (the file then
// stays as it was). Long work: never on the main thread.
bool compacterPdf(const fs::path& fichier);

} // namespace kavelo
