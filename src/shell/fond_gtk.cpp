#include "fond_gtk.h"

#include <gio/gio.h>

#include "gobjet.h"

namespace kavelo {

namespace {

struct Travail {
    std::function<void()> travail;
    std::function<void()> suite;
};

} // namespace

void enFond(std::function<void()> travail, std::function<void()> suite) {
    // The task's callback runs on the thread-default context of this, the main, thread.
    GTask* tache = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer) {
            auto* t = static_cast<Travail*>(g_task_get_task_data(G_TASK(res)));
            auto ensuite = std::move(t->suite);
            if (ensuite) ensuite();
        },
        nullptr);
    g_task_set_task_data(tache, new Travail{std::move(travail), std::move(suite)}, detruire<Travail>);
    g_task_run_in_thread(tache, +[](GTask* t, gpointer, gpointer donnees, GCancellable*) {
        auto* w = static_cast<Travail*>(donnees);
        try {
            if (w->travail) w->travail();
        } catch (...) {
            // Nothing leaves a worker thread: the work's own result stays empty, and the
            // continuation reads it as a failure.
        }
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(tache);
}

void surPrincipal(std::function<void()> f) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)), detruire<std::function<void()>>);
}

} // namespace kavelo
