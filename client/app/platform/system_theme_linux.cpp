// GNOME's choice (org.gnome.desktop.interface color-scheme, or a GTK theme named "...-dark"),
// read and watched through GSettings; other desktops fall back to the palette.
#include "app/platform/system_theme.h"

#include <QPointer>

// GLib's headers use `signals` as a field name; keep Qt's keyword macro away from them.
#undef signals
#include <gio/gio.h>
#define signals Q_SIGNALS

#include <memory>

namespace systemtheme {

namespace {

constexpr char kSchema[] = "org.gnome.desktop.interface";

// The interface settings when the schema is installed (GSettings aborts on an unknown one).
GSettings* interfaceSettings() {
    static GSettings* settings = []() -> GSettings* {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
        if (schema == nullptr) {
            return nullptr;
        }
        g_settings_schema_unref(schema);
        return g_settings_new(kSchema);
    }();
    return settings;
}

bool hasKey(GSettings* settings, const char* key) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    const bool found = schema != nullptr && g_settings_schema_has_key(schema, key);
    if (schema != nullptr) {
        g_settings_schema_unref(schema);
    }
    return found;
}

QString stringOf(GSettings* settings, const char* key) {
    if (!hasKey(settings, key)) {
        return {};
    }
    gchar* value = g_settings_get_string(settings, key);
    const QString text = QString::fromUtf8(value);
    g_free(value);
    return text;
}

}  // namespace

bool prefersDark() {
    if (GSettings* settings = interfaceSettings()) {
        const QString scheme = stringOf(settings, "color-scheme");
        if (scheme == QLatin1String("prefer-dark")) {
            return true;
        }
        if (scheme == QLatin1String("prefer-light")) {
            return false;
        }
        if (stringOf(settings, "gtk-theme").endsWith(QLatin1String("-dark"), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return paletteIsDark();
}

void watch(QObject* context, std::function<void()> changed) {
    GSettings* settings = interfaceSettings();
    if (settings == nullptr) {
        return;
    }
    // GLib calls back on the thread of the default main context, which Qt's event loop runs.
    struct Listener {
        QPointer<QObject> context;
        std::function<void()> changed;
    };
    auto* listener = new Listener{context, std::move(changed)};
    const gulong id = g_signal_connect_data(
        settings, "changed", G_CALLBACK(+[](GSettings*, const gchar*, gpointer data) {
            auto* l = static_cast<Listener*>(data);
            if (l->context) {
                l->changed();
            }
        }),
        listener, +[](gpointer data, GClosure*) { delete static_cast<Listener*>(data); },
        GConnectFlags(0));
    QObject::connect(context, &QObject::destroyed,
                     [settings, id] { g_signal_handler_disconnect(settings, id); });
}

}  // namespace systemtheme
