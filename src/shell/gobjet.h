#pragma once

// Holders for the GLib values a scope owns: each one drops its value when it goes away, so
// that no return path forgets it. They are moved, never copied.

#include <glib-object.h>

#include <utility>
#include <vector>

namespace kavelo {

// One reference to a GObject. The pointer given to the constructor is a reference the caller
// already owns (what a _new function or g_list_model_get_item returns); prendre() takes a
// reference of its own on an object owned elsewhere. Not for floating objects (widgets):
// their first reference belongs to whoever sinks it.
template <typename T>
class Objet {
public:
    Objet() = default;
    explicit Objet(T* objet) noexcept : objet_(objet) {}
    static Objet prendre(T* objet) { return Objet(objet ? static_cast<T*>(g_object_ref(objet)) : nullptr); }
    ~Objet() {
        if (objet_) g_object_unref(objet_);
    }
    Objet(Objet&& autre) noexcept : objet_(std::exchange(autre.objet_, nullptr)) {}
    Objet& operator=(Objet&& autre) noexcept {
        Objet(std::move(autre)).echanger(*this);
        return *this;
    }
    Objet(const Objet&) = delete;
    Objet& operator=(const Objet&) = delete;

    T* get() const noexcept { return objet_; }
    // Hands the reference over to the caller.
    T* release() noexcept { return std::exchange(objet_, nullptr); }
    explicit operator bool() const noexcept { return objet_ != nullptr; }

private:
    void echanger(Objet& autre) noexcept { std::swap(objet_, autre.objet_); }
    T* objet_ = nullptr;
};

// The GError of a call: sortie() is the out parameter to pass, freed of any earlier error.
class Erreur {
public:
    Erreur() = default;
    ~Erreur() { g_clear_error(&erreur_); }
    Erreur(Erreur&& autre) noexcept : erreur_(std::exchange(autre.erreur_, nullptr)) {}
    Erreur& operator=(Erreur&& autre) noexcept {
        if (this != &autre) {
            g_clear_error(&erreur_);
            erreur_ = std::exchange(autre.erreur_, nullptr);
        }
        return *this;
    }
    Erreur(const Erreur&) = delete;
    Erreur& operator=(const Erreur&) = delete;

    GError** sortie() noexcept {
        g_clear_error(&erreur_);
        return &erreur_;
    }
    GError* get() const noexcept { return erreur_; }
    GError* release() noexcept { return std::exchange(erreur_, nullptr); }
    explicit operator bool() const noexcept { return erreur_ != nullptr; }

private:
    GError* erreur_ = nullptr;
};

// One reference to a GVariant, taken explicitly one of two ways: adopter() for a reference
// the caller owns (what g_dbus_connection_call_sync or g_variant_ref returns), prendre() for
// a floating value (what a g_variant_new function returns), which is sunk, or for one owned
// elsewhere, which gets a reference of its own.
class Variante {
public:
    Variante() = default;
    static Variante adopter(GVariant* v) noexcept { return Variante(v); }
    static Variante prendre(GVariant* v) { return Variante(v ? g_variant_ref_sink(v) : nullptr); }
    ~Variante() {
        if (v_) g_variant_unref(v_);
    }
    Variante(Variante&& autre) noexcept : v_(std::exchange(autre.v_, nullptr)) {}
    Variante& operator=(Variante&& autre) noexcept {
        if (this != &autre) {
            if (v_) g_variant_unref(v_);
            v_ = std::exchange(autre.v_, nullptr);
        }
        return *this;
    }
    Variante(const Variante&) = delete;
    Variante& operator=(const Variante&) = delete;

    GVariant* get() const noexcept { return v_; }
    GVariant* release() noexcept { return std::exchange(v_, nullptr); }
    explicit operator bool() const noexcept { return v_ != nullptr; }

private:
    explicit Variante(GVariant* v) noexcept : v_(v) {}
    GVariant* v_ = nullptr;
};

// A text allocated by GLib, freed with g_free.
class Chaine {
public:
    Chaine() = default;
    explicit Chaine(gchar* texte) noexcept : texte_(texte) {}
    ~Chaine() { g_free(texte_); }
    Chaine(Chaine&& autre) noexcept : texte_(std::exchange(autre.texte_, nullptr)) {}
    Chaine& operator=(Chaine&& autre) noexcept {
        if (this != &autre) {
            g_free(texte_);
            texte_ = std::exchange(autre.texte_, nullptr);
        }
        return *this;
    }
    Chaine(const Chaine&) = delete;
    Chaine& operator=(const Chaine&) = delete;

    gchar* get() const noexcept { return texte_; }
    gchar* release() noexcept { return std::exchange(texte_, nullptr); }
    explicit operator bool() const noexcept { return texte_ != nullptr; }

private:
    gchar* texte_ = nullptr;
};

// Frees a C++ value handed to GLib as user data with new: detruire is the GDestroyNotify of a
// source or of an object's data, detruireClosure the GClosureNotify of a signal handler.
template <typename T>
void detruire(gpointer donnees) noexcept {
    delete static_cast<T*>(donnees);
}
template <typename T>
void detruireClosure(gpointer donnees, GClosure*) noexcept {
    delete static_cast<T*>(donnees);
}

// The handlers a C++ object connected to a GObject that may outlive it: they are
// disconnected when the holder goes away, unless the GObject went first (its handlers went
// with it). It follows one GObject, through a weak pointer, and therefore never moves.
class Connexions {
public:
    Connexions() = default;
    ~Connexions() {
        if (!instance_) return;
        for (gulong id : ids_) g_signal_handler_disconnect(instance_, id);
        g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    Connexions(const Connexions&) = delete;
    Connexions& operator=(const Connexions&) = delete;

    // id is a handler connected to instance, the same GObject at every call.
    void garder(gpointer instance, gulong id) {
        if (ids_.empty() && !instance_ && instance) {
            instance_ = instance;
            g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
        }
        g_return_if_fail(instance == instance_);
        ids_.push_back(id);
    }

private:
    gpointer instance_ = nullptr;
    std::vector<gulong> ids_;
};

} // namespace kavelo
