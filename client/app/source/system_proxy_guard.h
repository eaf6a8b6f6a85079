// Sets the system proxy for this program and puts back what was there before, also after a
// crash. Before the first change it records in the home folder what the settings were, and once
// they are set, what ours look like. Restoring writes the old settings back only while the
// current ones are still ours: a proxy that the user or another program set meanwhile is left
// alone, and the record is dropped.
#pragma once

#include "app/platform/system_proxy.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class SystemProxyGuard : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        restored,         // the settings before ours are back
        leftAlone,        // the settings were no longer ours; nothing was written
        nothingRecorded,  // this program had not set the proxy
    };

    // `recordPath`: the record's file in the home folder. Without `proxy`, the setter of the
    // running desktop is created when first needed.
    explicit SystemProxyGuard(QString recordPath, std::unique_ptr<SystemProxy> proxy = {},
                              QObject* parent = nullptr);
    ~SystemProxyGuard() override;

    // Points the HTTP and HTTPS proxy at host:port. Throws SystemProxyError; on failure the
    // settings from before are written back as far as possible.
    void set(const QString& host, int port);
    // Puts back the settings from before ours, when they are still ours. Throws
    // SystemProxyError when writing back fails; the record then stays for the next try.
    Outcome restore();
    // restore() for the ways out of the program: a failure is reported on the console.
    void restoreOnExit() noexcept;
    // At start, before anything else: restores after a run that ended without doing so, and
    // says so on the console.
    Outcome recoverAtStart() noexcept;

    // Whether a record of ours is on disk.
    bool recorded() const;
    // What the desktop's proxy settings are now (for the diagnostics bundle). Throws
    // SystemProxyError.
    ProxySettings desktopSettings() { return proxy().current(); }
    const QString& recordPath() const { return _recordPath; }

    // Seam for tests: the desktop's setter.
    void setProxy(std::unique_ptr<SystemProxy> proxy);

private:
    struct Record {
        ProxySettings before;
        std::optional<ProxySettings> ours;  // absent while setting was under way
    };
    SystemProxy& proxy();
    std::optional<Record> readRecord() const;
    void writeRecord(const Record& record) const;
    void dropRecord() const;

    QString _recordPath;
    std::unique_ptr<SystemProxy> _proxy;
};
