/*
 * Keeps a small JSON record on disk in step with changes to the system proxy, so that a later run
 * can tell from it how far an earlier one got. set() writes the record twice: before touching the
 * proxy, with "ours" null, and afterwards, with the settings as read back. restore() compares the
 * record with the current settings to decide whether to write the old ones back. restoreOnExit()
 * and recoverAtStart() wrap it and turn its exceptions into console lines.
 */
#include "app/source/system_proxy_guard.h"

#include "app/bean/json_mapping.h"
#include "app/utils/console.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The record file stays small; anything larger is not ours.
constexpr qint64 kRecordLimit = 64 * 1024;

// Counterpart of settingsFrom(). The two must give back exactly the same keys and values, because
// restore() tests settings loaded from the file for equality with the current ones; a lossy change
// would make our own proxy look like someone else's.
Json settingsJson(const ProxySettings& settings) {
    JsonObject object;
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        object[it.key().toStdString()] = JsonMapping::writeText(it.value());
    }
    return object;
}

ProxySettings settingsFrom(const Json& value) {
    if (!value.is_object()) {
        JsonMapping::throwWrongType("object", value);
    }
    ProxySettings settings;
    for (const auto& entry : value.get_object()) {
        settings.insert(QString::fromUtf8(entry.key().data(), qsizetype(entry.key().size())),
                        JsonMapping::readText(entry.value()));
    }
    return settings;
}

}  // namespace

SystemProxyGuard::SystemProxyGuard(QString recordPath, std::unique_ptr<SystemProxy> proxy,
                                   QObject* parent)
    : QObject(parent), _recordPath(std::move(recordPath)), _proxy(std::move(proxy)) {}

// Destruction does not put the proxy back; the owner has to call restore() or restoreOnExit()
// first.
SystemProxyGuard::~SystemProxyGuard() = default;

void SystemProxyGuard::setProxy(std::unique_ptr<SystemProxy> proxy) {
    _proxy = std::move(proxy);
}

SystemProxy& SystemProxyGuard::proxy() {
    // Created on first use, so a restore() that finds no record never needs a desktop setter.
    // Passing null to setProxy() brings this creation back.
    if (!_proxy) {
        _proxy = SystemProxy::create();
    }
    return *_proxy;
}

bool SystemProxyGuard::recorded() const {
    return QFileInfo::exists(_recordPath);
}

std::optional<SystemProxyGuard::Record> SystemProxyGuard::readRecord() const {
    QFile file(_recordPath);
    if (!file.exists()) {
        return std::nullopt;
    }
    try {
        // The size is checked before opening, so an oversized file is never read into memory. The
        // throws in this block lead to the one handler below, which treats the record as absent.
        if (file.size() > kRecordLimit || !file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("unreadable");
        }
        const Json root = JsonMapping::parse(file.readAll());
        const Json* before = JsonMapping::member(root, "before");
        if (before == nullptr) {
            throw std::runtime_error("no \"before\"");
        }
        Record record{settingsFrom(*before), std::nullopt};
        const Json* ours = JsonMapping::member(root, "ours");
        // A missing "ours" and a null one mean the same: setting had begun but was not confirmed.
        if (ours != nullptr && !ours->is_null()) {
            record.ours = settingsFrom(*ours);
        }
        return record;
    } catch (const std::exception& e) {
        // Without a readable record nothing can be put back; the current settings stay.
        consoleLine(QStringLiteral("系统代理记录无法读取，已忽略: ") + QString::fromUtf8(e.what()));
        dropRecord();
        return std::nullopt;
    }
}

void SystemProxyGuard::writeRecord(const Record& record) const {
    JsonObject root;
    root["before"] = settingsJson(record.before);
    root["ours"] = record.ours ? settingsJson(*record.ours) : Json(nullptr);
    QDir().mkpath(QFileInfo(_recordPath).absolutePath());
    // QSaveFile replaces the target only at commit(), so a crash during writing leaves the
    // previous record intact. A folder that could not be created shows up here as a failed open.
    QSaveFile file(_recordPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(JsonMapping::dumpIndented(root)) < 0 ||
        !file.commit()) {
        // Without the record a crash could leave the proxy behind: do not set it.
        throw SystemProxyError(QStringLiteral("Cannot write %1: %2")
                                   .arg(QDir::toNativeSeparators(_recordPath), file.errorString()));
    }
}

void SystemProxyGuard::dropRecord() const {
    QFile::remove(_recordPath);
}

void SystemProxyGuard::set(const QString& host, int port) {
    SystemProxy& desktop = proxy();
    const ProxySettings now = desktop.current();
    std::optional<Record> record = readRecord();
    // Setting again over our own settings keeps the settings from before the first time.
    if (!record || !record->ours || *record->ours != now) {
        // Example: before is A and we set P1. Setting P2 finds P1 current and equal to "ours", so
        // A stays the state to return to. Had the user switched to B in between, B would become
        // the new "before".
        record = Record{now, std::nullopt};
    } else {
        record->ours.reset();
    }
    // Must come before the first setProxy(): a crash between the two calls then still leaves the
    // old settings on disk.
    writeRecord(*record);
    try {
        desktop.setProxy(SystemProxy::Protocol::http, host, port);
        desktop.setProxy(SystemProxy::Protocol::https, host, port);
        // Read back instead of built from host and port, because restore() compares it with
        // another result of current().
        record->ours = desktop.current();
    } catch (...) {
        try {
            // The record is dropped only after the restore succeeded. If that throws, the file
            // stays with "ours" null, and a later restore() can try again.
            desktop.restore(record->before);
            dropRecord();
        } catch (const std::exception& e) {
            consoleLine(QStringLiteral("恢复系统代理失败: ") + QString::fromUtf8(e.what()));
        }
        throw;
    }
    writeRecord(*record);
}

SystemProxyGuard::Outcome SystemProxyGuard::restore() {
    const std::optional<Record> record = readRecord();
    if (!record) {
        return Outcome::nothingRecorded;
    }
    SystemProxy& desktop = proxy();
    const ProxySettings now = desktop.current();
    // Setting was under way when the record was written: whatever differs from before is ours.
    const bool ours = record->ours ? now == *record->ours : now != record->before;
    // If "ours" is null and the settings equal "before", the run stopped before changing anything,
    // hence nothingRecorded. If "ours" is known but differs from the current settings, someone
    // else changed them, hence leftAlone.
    if (!ours) {
        dropRecord();
        return record->ours ? Outcome::leftAlone : Outcome::nothingRecorded;
    }
    desktop.restore(record->before);
    dropRecord();
    return Outcome::restored;
}

void SystemProxyGuard::restoreOnExit() noexcept {
    try {
        if (restore() == Outcome::leftAlone) {
            consoleLine(QStringLiteral("系统代理已被其他程序更改，保留当前设置"));
        }
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("恢复系统代理失败: ") + QString::fromUtf8(e.what()));
    }
}

SystemProxyGuard::Outcome SystemProxyGuard::recoverAtStart() noexcept {
    if (!recorded()) {
        return Outcome::nothingRecorded;
    }
    try {
        const Outcome outcome = restore();
        switch (outcome) {
            case Outcome::restored:
                consoleLine(QStringLiteral("上次运行未正常退出，已恢复之前的系统代理设置"));
                break;
            case Outcome::leftAlone:
                consoleLine(QStringLiteral("系统代理已被其他程序更改，保留当前设置"));
                break;
            case Outcome::nothingRecorded:
                break;
        }
        return outcome;
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("恢复系统代理失败: ") + QString::fromUtf8(e.what()));
        // A failed restore gives the same result as a missing record; only the console line tells
        // them apart.
        return Outcome::nothingRecorded;
    }
}
