/*
 * Sets the desktop proxy through GSettings, through KDE's command-line configuration tools, or
 * through both. LinuxSystemProxy picks its back-ends once, when constructed, and forwards each
 * call to GNOME first and KDE second. Both back-ends write the address before the switch that
 * turns the proxy on, then read the values back and throw if they differ. Saved settings from the
 * two share one map, kept apart by their "gnome/" and "kde/" prefixes, and each back-end restores
 * just its own keys.
 */
#include "app/platform/system_proxy_linux.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtGlobal>

// GLib's headers use `signals` as a field name; keep Qt's keyword macro away from them.
#undef signals
#include <gio/gio.h>
// Puts Qt's keyword back for code after the GLib header.
#define signals Q_SIGNALS

namespace {

constexpr const char* proxySchema = "org.gnome.system.proxy";

// Lets unique_ptr drop the GObject reference, also when a setter throws.
struct SettingsUnref {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
using Settings = std::unique_ptr<GSettings, SettingsUnref>;

// Looks the schema up before opening it, because g_settings_new aborts the whole program when a
// schema is not installed. The lookup turns that case into an exception the caller can handle.
Settings openSettings(const char* schemaId) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, schemaId, TRUE) : nullptr;
    if (schema == nullptr) {
        throw SystemProxyError(QStringLiteral("The desktop proxy settings (%1) are not installed")
                                   .arg(QString::fromLatin1(schemaId)));
    }
    // The lookup returned a reference of its own, needed just for the check.
    g_settings_schema_unref(schema);
    return Settings(g_settings_new(schemaId));
}

const char* childSchema(SystemProxy::Protocol protocol) {
    return protocol == SystemProxy::Protocol::http ? "org.gnome.system.proxy.http"
                                                   : "org.gnome.system.proxy.https";
}

void setString(GSettings* settings, const char* key, const QString& value) {
    // FALSE means the key is locked or otherwise not writable. TRUE does not prove the value was
    // kept, which is why callers read it back after syncing.
    if (g_settings_set_string(settings, key, value.toUtf8().constData()) == FALSE) {
        throw SystemProxyError(QStringLiteral("The desktop proxy setting %1 is not writable")
                                   .arg(QString::fromLatin1(key)));
    }
}

void setInt(GSettings* settings, const char* key, int value) {
    if (g_settings_set_int(settings, key, value) == FALSE) {
        throw SystemProxyError(QStringLiteral("The desktop proxy setting %1 is not writable")
                                   .arg(QString::fromLatin1(key)));
    }
}

QString getString(const char* schemaId, const char* key) {
    Settings settings = openSettings(schemaId);
    // GLib returns an allocated string that the caller must free, so it is copied into a QString
    // first.
    gchar* value = g_settings_get_string(settings.get(), key);
    const QString result = QString::fromUtf8(value);
    g_free(value);
    return result;
}

int getInt(const char* schemaId, const char* key) {
    Settings settings = openSettings(schemaId);
    return g_settings_get_int(settings.get(), key);
}

[[noreturn]] void notStored(const QString& what) {
    throw SystemProxyError(
        QStringLiteral(
            "The desktop did not keep the proxy setting %1 (is its settings service running?)")
            .arg(what));
}

}  // namespace

// Tells whether openSettings would succeed for the root schema, without throwing; the constructor
// of LinuxSystemProxy relies on it.
bool GnomeSystemProxy::available() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return false;
    }
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, proxySchema, TRUE);
    if (schema == nullptr) {
        return false;
    }
    g_settings_schema_unref(schema);
    return true;
}

// Changes one protocol's host and port plus the shared mode; the other protocol's address stays as
// it was. With mode already "manual", the new address takes effect as soon as it is written.
void GnomeSystemProxy::setProxy(Protocol protocol, const QString& host, int port) {
    {
        Settings child = openSettings(childSchema(protocol));
        Settings root = openSettings(proxySchema);
        setString(child.get(), "host", host);
        setInt(child.get(), "port", port);
        // Written last, so a host or port that cannot be written throws before the proxy is
        // switched on.
        setString(root.get(), "mode", QStringLiteral("manual"));
    }
    // GSettings may queue writes; this blocks until they are handed to the back-end, so the checks
    // below do not test values still pending.
    g_settings_sync();
    // Read back through fresh objects once the writes are flushed.
    if (getString(childSchema(protocol), "host") != host) {
        notStored(QStringLiteral("host"));
    }
    if (getInt(childSchema(protocol), "port") != port) {
        notStored(QStringLiteral("port"));
    }
    if (getString(proxySchema, "mode") != QLatin1String("manual")) {
        notStored(QStringLiteral("mode"));
    }
}

// Switches the mode only. Hosts and ports stay stored, so a later "manual" would bring them back.
void GnomeSystemProxy::clear() {
    {
        Settings root = openSettings(proxySchema);
        setString(root.get(), "mode", QStringLiteral("none"));
    }
    g_settings_sync();
    if (getString(proxySchema, "mode") != QLatin1String("none")) {
        notStored(QStringLiteral("mode"));
    }
}

namespace {

// One row ties a saved name to its GSettings schema and key, so current() and restore() walk the
// same table. A setting added to setProxy needs a row here to be saved and restored.
struct GnomeKey {
    const char* name;  // the key in ProxySettings
    const char* schema;
    const char* key;
    // Selects the integer accessors; GSettings treats reading or writing a key with the wrong type
    // as a programming error.
    bool number;
};

// The mode last: restoring never switches a proxy on before its address is in place.
constexpr GnomeKey gnomeKeys[] = {
    {"gnome/http-host", "org.gnome.system.proxy.http", "host", false},
    {"gnome/http-port", "org.gnome.system.proxy.http", "port", true},
    {"gnome/https-host", "org.gnome.system.proxy.https", "host", false},
    {"gnome/https-port", "org.gnome.system.proxy.https", "port", true},
    {"gnome/mode", proxySchema, "mode", false},
};

}  // namespace

ProxySettings GnomeSystemProxy::current() {
    ProxySettings settings;
    for (const GnomeKey& k : gnomeKeys) {
        settings.insert(QString::fromLatin1(k.name), k.number
                                                         ? QString::number(getInt(k.schema, k.key))
                                                         : getString(k.schema, k.key));
    }
    return settings;
}

// Writes in table order, not in map order. A bad number throws midway: with "gnome/http-port" =
// "abc", the HTTP host is already written while the mode is still untouched.
void GnomeSystemProxy::restore(const ProxySettings& settings) {
    for (const GnomeKey& k : gnomeKeys) {
        const auto it = settings.constFind(QString::fromLatin1(k.name));
        if (it == settings.constEnd()) {
            continue;
        }
        Settings target = openSettings(k.schema);
        if (k.number) {
            bool ok = false;
            const int value = it->toInt(&ok);
            if (!ok) {
                throw SystemProxyError(QStringLiteral("The saved proxy setting %1 is not a number")
                                           .arg(QString::fromLatin1(k.name)));
            }
            setInt(target.get(), k.key, value);
        } else {
            setString(target.get(), k.key, *it);
        }
    }
    g_settings_sync();
    const ProxySettings now = current();
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        // The map may also hold "kde/" keys, which current() here lacks, so those are passed over.
        // Numbers are compared as text: a saved "08080" is stored as 8080, reads back as "8080"
        // and is reported as not kept.
        if (now.contains(it.key()) && now.value(it.key()) != it.value()) {
            notStored(it.key());
        }
    }
}

// --- KDE ---

namespace {

// Tries the newer tool first: "kwriteconfig" gives kwriteconfig6, then kwriteconfig5. An empty
// result means neither is on the PATH.
QString kdeTool(const char* base) {
    for (const char* version : {"6", "5"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(base) +
                                                            QString::fromLatin1(version));
        if (!path.isEmpty()) {
            return path;
        }
    }
    return {};
}

QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    // A program that cannot start, one still running after five seconds, a crash and a non-zero
    // exit all end in the same exception.
    if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        throw SystemProxyError(
            QStringLiteral("%1 failed: %2")
                .arg(program, QString::fromUtf8(process.readAllStandardError()).trimmed()));
    }
    // Trimming removes the newline the tool prints, without which write() would find every value
    // different.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

const QStringList configArguments = {QStringLiteral("--file"), QStringLiteral("kioslaverc"),
                                     QStringLiteral("--group"), QStringLiteral("Proxy Settings")};

}  // namespace

bool KdeSystemProxy::sessionRunning() {
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP");
    // The variable is a colon-separated list, so it is split: "X:KDE" matches, while a longer name
    // that merely contains KDE does not.
    return desktop.split(':').contains("KDE") || qEnvironmentVariableIsSet("KDE_FULL_SESSION");
}

void KdeSystemProxy::write(const QString& key, const QString& value) {
    const QString tool = kdeTool("kwriteconfig");
    if (tool.isEmpty()) {
        throw SystemProxyError(
            QStringLiteral("kwriteconfig is not installed; cannot change KDE's proxy"));
    }
    runTool(tool, configArguments + QStringList{QStringLiteral("--key"), key, value});
    // A zero exit code is not taken as proof; the value is read back with the separate reading
    // tool.
    if (read(key) != value) {
        notStored(key);
    }
}

QString KdeSystemProxy::read(const QString& key) {
    const QString tool = kdeTool("kreadconfig");
    if (tool.isEmpty()) {
        throw SystemProxyError(
            QStringLiteral("kreadconfig is not installed; cannot check KDE's proxy"));
    }
    return runTool(tool, configArguments + QStringList{QStringLiteral("--key"), key});
}

namespace {
// Tells running KDE programs to read the proxy settings again; best effort.
void notifyKde() {
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (!dbusSend.isEmpty()) {
        // Waits for dbus-send but ignores its result: the settings are already stored and verified
        // by now.
        QProcess::execute(dbusSend,
                          {QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
                           QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"),
                           QStringLiteral("string:")});
    }
}
}  // namespace

void KdeSystemProxy::setProxy(Protocol protocol, const QString& host, int port) {
    // KDE keeps "scheme://host port" (a blank before the port) per protocol.
    const QString key =
        protocol == Protocol::http ? QStringLiteral("httpProxy") : QStringLiteral("httpsProxy");
    write(key, QStringLiteral("http://%1 %2").arg(host).arg(port));
    // The switch follows the address, so a failed address write does not turn the proxy on.
    write(QStringLiteral("ProxyType"), QStringLiteral("1"));
    notifyKde();
}

void KdeSystemProxy::clear() {
    write(QStringLiteral("ProxyType"), QStringLiteral("0"));
    notifyKde();
}

namespace {
// ProxyType must stay last, because restore() writes in this order.
const QStringList kdeKeys = {QStringLiteral("httpProxy"), QStringLiteral("httpsProxy"),
                             QStringLiteral("ProxyType")};
const QString kdePrefix = QStringLiteral("kde/");
}  // namespace

ProxySettings KdeSystemProxy::current() {
    ProxySettings settings;
    for (const QString& key : kdeKeys) {
        settings.insert(kdePrefix + key, read(key));
    }
    return settings;
}

void KdeSystemProxy::restore(const ProxySettings& settings) {
    for (const QString& key : kdeKeys) {  // the type last, as above
        const auto it = settings.constFind(kdePrefix + key);
        // Keys missing from the saved map are left alone, which also lets a map with only "gnome/"
        // keys pass through.
        if (it != settings.constEnd()) {
            write(key, *it);
        }
    }
    notifyKde();
}

// --- both ---

LinuxSystemProxy::LinuxSystemProxy() {
    // GNOME is used whenever its schema exists, even under KDE. With neither schema nor KDE
    // session it is still chosen, so calls throw a clear error instead of quietly doing nothing.
    if (GnomeSystemProxy::available() || !KdeSystemProxy::sessionRunning()) {
        _gnome = std::make_unique<GnomeSystemProxy>();
    }
    if (KdeSystemProxy::sessionRunning()) {
        _kde = std::make_unique<KdeSystemProxy>();
    }
}

void LinuxSystemProxy::setProxy(Protocol protocol, const QString& host, int port) {
    // A GNOME failure throws before KDE is touched; a KDE failure leaves the GNOME change in
    // place.
    if (_gnome) {
        _gnome->setProxy(protocol, host, port);
    }
    if (_kde) {
        _kde->setProxy(protocol, host, port);
    }
}

void LinuxSystemProxy::clear() {
    if (_gnome) {
        _gnome->clear();
    }
    if (_kde) {
        _kde->clear();
    }
}

ProxySettings LinuxSystemProxy::current() {
    ProxySettings settings;
    if (_gnome) {
        // Merges into the map; the prefixes keep the two sets of keys from overwriting each other.
        settings.insert(_gnome->current());
    }
    if (_kde) {
        settings.insert(_kde->current());
    }
    return settings;
}

void LinuxSystemProxy::restore(const ProxySettings& settings) {
    if (_gnome) {
        _gnome->restore(settings);
    }
    if (_kde) {
        _kde->restore(settings);
    }
}

std::unique_ptr<SystemProxy> SystemProxy::create() {
    return std::make_unique<LinuxSystemProxy>();
}
