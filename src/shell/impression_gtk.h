#pragma once

#include <chrono>

#include <webkit/webkit.h>

#include "pdf.h"

namespace kavelo {

// WebKit's printing to a PDF file, without a dialog: GTK's file printer, the paper of the
// request, no margins, the page's content at its true size (see zoomImpression).
class ImprimeurPdfGtk final : public RenduPdf {
public:
    // The web view is borrowed: it outlives the printer.
    explicit ImprimeurPdfGtk(WebKitWebView* web, std::chrono::milliseconds delai = delaiParDefaut());
    void rendre(const std::filesystem::path& vers, Papier papier, std::function<void(bool)> fin) override;

    // Two minutes, generous for a long document on a slow machine; KAVELO_DELAI_IMPRESSION
    // (in seconds) replaces it, for the tests of a rendering that never ends.
    static std::chrono::milliseconds delaiParDefaut();

private:
    WebKitWebView* web_;
    std::chrono::milliseconds delai_;
};

} // namespace kavelo
