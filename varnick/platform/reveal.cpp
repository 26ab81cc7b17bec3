/*
 * Tries the session bus first and treats a failure there as "not shown", dropping the error, so
 * that the xdg-open fallback gets its turn and only that path throws.
 */
#include "varnick/platform/reveal.hpp"

#include <gio/gio.h>
#include <stdexcept>
#include <string>

#include "varnick/platform/process.hpp"

namespace varnick {

namespace {

// True when a file manager on the session bus took the request.
bool show_over_dbus(const std::filesystem::path& file) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return false;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
    if (!uri) {
        g_clear_error(&err);
        g_object_unref(bus);
        return false;
    }
    const gchar* items[] = {uri, nullptr};
    // The call blocks for at most 3000 ms, so a file manager that hangs delays the fallback but
    // cannot prevent it. It takes over the floating GVariant of arguments, which therefore needs
    // no unref here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
        &err);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&err);
    g_free(uri);
    g_object_unref(bus);
    return ok;
}

}  // namespace

void reveal_file(const std::filesystem::path& file) {
    if (show_over_dbus(file)) return;
    auto opener = find_executable("xdg-open");
    if (!opener) throw std::runtime_error("no file manager could be reached (xdg-open not found)");
    // Opens the folder without selecting the file: /tmp/a/b.txt opens /tmp/a.
    spawn_detached({opener->string(), file.parent_path().string()});
}

}  // namespace varnick
