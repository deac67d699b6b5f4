// The window's icon as the window manager reads it (_NET_WM_ICON) with the real application:
// the user's picture from the data folder at start, each new picture from the page at once,
// and the application's own icon, as rendered at build time, when the page takes it back.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

#include "application.h"

using namespace kavelo;
using namespace kavelo::test;
using namespace std::chrono_literals;

namespace {

// One picture of the property, its pixels as 0xAARRGGBB (alpha premultiplied, as GDK sends them).
struct Image {
    int largeur = 0, hauteur = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t centre() const { return pixels[static_cast<size_t>(hauteur / 2 * largeur + largeur / 2)]; }
};

// The pictures of the window's _NET_WM_ICON: CARDINAL/32 items, each a width, a height and
// then the pixels, one picture after the other.
std::vector<Image> iconeFenetre(Display* x, unsigned long fenetre) {
    std::vector<Image> images;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, reste = 0;
    unsigned char* donnees = nullptr;
    if (XGetWindowProperty(x, fenetre, XInternAtom(x, "_NET_WM_ICON", False), 0, 1 << 24, False, XA_CARDINAL, &type,
                           &format, &n, &reste, &donnees) != Success)
        return images;
    if (donnees && type == XA_CARDINAL && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* v = reinterpret_cast<const unsigned long*>(donnees);
        for (unsigned long i = 0; i + 2 <= n;) {
            Image image{static_cast<int>(v[i]), static_cast<int>(v[i + 1]), {}};
            const unsigned long taille = v[i] * v[i + 1];
            if (image.largeur <= 0 || image.hauteur <= 0 || i + 2 + taille > n) break;
            for (unsigned long p = 0; p < taille; ++p)
                image.pixels.push_back(static_cast<std::uint32_t>(v[i + 2 + p]));
            images.push_back(std::move(image));
            i += 2 + taille;
        }
    }
    if (donnees) XFree(donnees);
    return images;
}

// A 64 × 64 PNG of one opaque colour (0xRRGGBB).
std::string pngUni(std::uint32_t rgb) {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
    gdk_pixbuf_fill(image, (rgb << 8) | 0xff);
    gchar* tampon = nullptr;
    gsize taille = 0;
    gdk_pixbuf_save_to_buffer(image, &tampon, &taille, "png", nullptr, nullptr);
    g_object_unref(image);
    std::string png(tampon, taille);
    g_free(tampon);
    return png;
}

std::string base64(const std::string& octets) {
    gchar* texte = g_base64_encode(reinterpret_cast<const guchar*>(octets.data()), octets.size());
    std::string r = texte;
    g_free(texte);
    return r;
}

// Every picture holds nothing but the colour, in the sizes made from a 64-pixel picture.
testing::AssertionResult unie(const std::vector<Image>& images, std::uint32_t rgb) {
    std::vector<int> tailles;
    for (const auto& i : images) {
        tailles.push_back(i.largeur);
        if (i.largeur != i.hauteur) return testing::AssertionFailure() << i.largeur << "×" << i.hauteur;
        for (std::uint32_t p : i.pixels)
            if (p != (0xff000000u | rgb))
                return testing::AssertionFailure() << "pixel " << std::hex << p << " in the " << std::dec << i.largeur
                                                   << " px picture, centre " << std::hex << i.centre();
    }
    if (tailles != std::vector<int>{16, 32, 48, 64}) return testing::AssertionFailure() << images.size() << " pictures";
    return testing::AssertionSuccess();
}

// The application's own icon as the build rendered it beside the executable.
fs::path iconesDuBuild() { return fs::path(KAVELO_BIN).parent_path() / "resources" / "icones"; }

// Every picture is the build's PNG of its size, in the sizes 16 to 256.
testing::AssertionResult iconeParDefaut(const std::vector<Image>& images) {
    std::vector<int> tailles;
    for (const auto& i : images) {
        tailles.push_back(i.largeur);
        const std::string n = std::to_string(i.largeur);
        const fs::path png =
            iconesDuBuild() / "hicolor" / (n + "x" + n) / "apps" / (std::string(KAVELO_APP_ID) + ".png");
        GdkPixbuf* attendue = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
        if (!attendue) return testing::AssertionFailure() << "no " << png;
        const bool memeTaille =
            gdk_pixbuf_get_width(attendue) == i.largeur && gdk_pixbuf_get_height(attendue) == i.hauteur;
        const int pas = gdk_pixbuf_get_rowstride(attendue), canaux = gdk_pixbuf_get_n_channels(attendue);
        const guchar* octets = gdk_pixbuf_read_pixels(attendue);
        int ecarts = 0;
        for (int y = 0; memeTaille && y < i.hauteur; ++y)
            for (int x = 0; x < i.largeur; ++x) {
                const guchar* q = octets + y * pas + x * canaux;
                const unsigned a = canaux == 4 ? q[3] : 255;
                const std::uint32_t p = i.pixels[static_cast<size_t>(y * i.largeur + x)];
                // The window manager gets premultiplied pixels; rounding may differ by one.
                auto proche = [](unsigned u, unsigned v) { return (u > v ? u - v : v - u) <= 1; };
                ecarts += !(proche(p >> 24, a) && proche((p >> 16) & 0xff, q[0] * a / 255) &&
                            proche((p >> 8) & 0xff, q[1] * a / 255) && proche(p & 0xff, q[2] * a / 255));
            }
        g_object_unref(attendue);
        if (!memeTaille || ecarts)
            return testing::AssertionFailure()
                   << ecarts << " pixels differ in the " << n << " px picture, centre " << std::hex << i.centre();
    }
    if (tailles != std::vector<int>{16, 32, 48, 64, 128, 256})
        return testing::AssertionFailure() << images.size() << " pictures";
    return testing::AssertionSuccess();
}

// The window's icon as it changes: the centre colour of its largest picture, read at each
// change of the property.
class Observateur {
public:
    explicit Observateur(unsigned long fenetre) : x_(XOpenDisplay(nullptr)), fenetre_(fenetre) {
        XSelectInput(x_, fenetre_, PropertyChangeMask);
        icone_ = XInternAtom(x_, "_NET_WM_ICON", False);
        lire();
    }
    ~Observateur() { XCloseDisplay(x_); }

    std::vector<Image> icone() { return iconeFenetre(x_, fenetre_); }

    // The colours seen so far, each once in a row.
    const std::vector<std::uint32_t>& centres() {
        while (XPending(x_)) {
            XEvent e;
            XNextEvent(x_, &e);
            if (e.type == PropertyNotify && e.xproperty.atom == icone_) lire();
        }
        return centres_;
    }

private:
    void lire() {
        auto images = icone();
        std::uint32_t c = images.empty() ? 0 : images.back().centre();
        if (centres_.empty() || centres_.back() != c) centres_.push_back(c);
    }

    Display* x_;
    unsigned long fenetre_;
    Atom icone_ = None;
    std::vector<std::uint32_t> centres_;
};

constexpr std::uint32_t kRouge = 0xff0000, kVert = 0x00ff00, kBleu = 0x0000ff;

// A page that changes the icon when a key is pressed: "b" sends green, then blue 800 ms
// later; "d" sends an empty dictionary.
std::string page() {
    return "<!doctype html><meta charset=\"utf-8\"><script>\nconst vert = \"" + base64(pngUni(kVert)) +
           "\", bleu = \"" + base64(pngUni(kBleu)) + "\";" + R"(
const poste = (n, b) => window.webkit.messageHandlers[n].postMessage(b);
addEventListener("keydown", e => {
  if (e.key == "b") {
    poste("icone", {png: vert});
    setTimeout(() => { poste("icone", {png: bleu}); poste("journal", "bleu envoye"); }, 800);
  } else if (e.key == "d") {
    poste("icone", {});
    poste("journal", "vide envoye");
  }
});
addEventListener("load", () => poste("journal", "chargee"));
</script>)";
}

// Presses a key in the window, without the pause that xdotool() leaves after it.
void touche(unsigned long fenetre, const std::string& cle) {
    std::string commande =
        "xdotool windowactivate --sync " + std::to_string(fenetre) + " key " + cle + " >/dev/null 2>&1";
    (void)std::system(commande.c_str());
}

// The test's application folder also holds the build's own icon, as the build's resource folder does.
fs::path installer(Session& s) {
    fs::path ressources = s.installer(page());
    fs::create_directory_symlink(iconesDuBuild(), ressources / "icones");
    return ressources;
}

TEST(Icone, LIconeDuDossierEstLaDesLOuverture) {
    Session s;
    installer(s);
    ecrire(s.donnees() / "icone.png", pngUni(kRouge));
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    // Set while the window is realized, before it is mapped: there as soon as it is visible.
    Observateur o(w);
    EXPECT_TRUE(unie(o.icone(), kRouge));
    s.tuer(app);
}

TEST(Icone, ChaqueIconeSeVoitAussitotEtLIconeParDefautRevient) {
    Session s;
    installer(s);
    pid_t app = s.lancer();
    unsigned long w = s.fenetre(app);
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(s.attendreLigne("chargee"));
    Observateur o(w);
    EXPECT_TRUE(iconeParDefaut(o.icone()));
    EXPECT_EQ(o.icone().back().centre(), 0xffffffffu) << "the middle of the white sheet";

    // The property is watched from the key press on, so that the green picture is seen
    // during the 800 ms it lasts. Both must show within a second of their message.
    touche(w, "b");
    ASSERT_TRUE(attendreQue([&] { return !o.centres().empty() && s.occurrences("bleu envoye") == 1; }, 20s));
    EXPECT_TRUE(attendreQue([&] { return o.centres().back() == (0xff000000u | kBleu); }, 1s));
    EXPECT_TRUE(unie(o.icone(), kBleu));
    const std::vector<std::uint32_t> vues = o.centres();
    ASSERT_GE(vues.size(), 3u);
    EXPECT_EQ(vues[vues.size() - 2], 0xff000000u | kVert) << "the green picture showed too";
    EXPECT_EQ(lire(s.donnees() / "icone.png"), pngUni(kBleu));

    touche(w, "d");
    ASSERT_TRUE(s.attendreLigne("vide envoye"));
    EXPECT_TRUE(attendreQue([&] { return o.centres().back() == 0xffffffffu; }, 1s));
    EXPECT_TRUE(iconeParDefaut(o.icone()));
    EXPECT_FALSE(fs::exists(s.donnees() / "icone.png"));
    s.tuer(app);
}

} // namespace
