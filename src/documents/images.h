#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "valeur.h"

namespace kavelo {

namespace fs = std::filesystem;

// Starts libvips once for the process, without its cache of operations (every image is
// read once; a cache would only hold decoded pixels). Any thread.
void initialiserVips();

// A material key: 1 to 40 characters, each a lower-case ASCII letter, a digit or "-".
bool cleMatiereValide(std::string_view cle);

// Whether the bytes begin with the PNG signature.
bool estPng(std::string_view octets);

// A material image of the resource folder as Base64 text, whole or as the reduced copy
// (longer side at most 1600 pixels, JPEG quality 72, made from the full image with its
// orientation applied). Empty when there is no such image. A failed reduction gives the
// whole file.
std::string matiere(const fs::path& ressources, const std::string& cle, bool leger);

// The reduced copy of an image file; nothing when it cannot be made.
std::optional<std::string> copieReduiteFichier(const fs::path& image);

// The largest width and height of an icon picture, in pixels.
inline constexpr std::uint32_t kCoteIconeMax = 4096;

// The icon message: a valid PNG in Base64 under "png" becomes the icon file; anything
// else removes it. Valid means fewer than 12,000,000 characters of strict Base64 whose
// bytes begin with the PNG signature and a proper IHDR chunk declaring at most
// 4096 × 4096 pixels: the file is decoded at every start, so a few bytes declaring a
// gigantic picture are refused before they are ever written. Returns whether an icon
// file is now in place.
bool icone(const Valeur& corps, const fs::path& fichierIcone);

} // namespace kavelo
