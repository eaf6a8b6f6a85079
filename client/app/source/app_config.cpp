#include "app/source/app_config.h"

#include "app/exceptions/message_exception.h"
#include "app/platform/system_proxy.h"
#include "app/source/core_config.h"
#include "app/source/profile_files.h"
#include "app/source/request.h"
#include "app/source/request_task.h"
#include "app/source/system_proxy_guard.h"
#include "app/utils/console.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTcpServer>

using namespace std::chrono_literals;

AppConfigBase::AppConfigBase(Request* request, CoreConfigBase* coreConfig, SystemProxyGuard* guard,
                             QObject* parent)
    : QObject(parent), _request(request), _coreConfig(coreConfig), _guard(guard) {
    _saveTimer.setSingleShot(true);
    _saveTimer.setInterval(1000ms);
    connect(&_saveTimer, &QTimer::timeout, this, &AppConfigBase::runSave);
}

AppConfigBase::~AppConfigBase() = default;

// Null when nothing is selected, and also when the selected file is not in the profile list.
ProfilePtr AppConfigBase::active() const {
    if (!_lumora.selectedFile) {
        return nullptr;
    }
    for (const ProfilePtr& profile : _lumora.profiles) {
        if (profile && profile->file == *_lumora.selectedFile) {
            return profile;
        }
    }
    return nullptr;
}

void AppConfigBase::assign(LumoraConfig config) {
    // Copied before the record is replaced, as it is needed below to tell whether the selection
    // changed.
    const auto previousSelection = _lumora.selectedFile;
    _lumora = std::move(config);
    ++_generation;
    // A running timer is not restarted, so steady changes cannot postpone the save: changes at 0,
    // 400 and 900 ms give one save at 1000 ms.
    if (_reactionsInstalled && !_saveTimer.isActive()) {
        _saveTimer.start();  // changes until it fires are merged into one save
    }
    // Emitted on every assignment, even of an equal record, and only once the new record is in
    // place, so slots read the new values.
    emit lumoraChanged();
    if (_lumora.selectedFile != previousSelection) {
        emit selectedFileChanged();
        if (_reactionsInstalled) {
            applySelection();
        }
    }
}

void AppConfigBase::setState(const LumoraConfigChanges& changes) {
    assign(_lumora.copyWith(changes));
}

QCoro::Task<> AppConfigBase::init() {
    co_await _initConfig();
    _initReaction();
}

QString AppConfigBase::settingsPath() const {
    return _settingsPath.isEmpty() ? LumoraConfig::filePath() : _settingsPath;
}

QCoro::Task<> AppConfigBase::_initConfig() {
    const LumoraConfig loaded = LumoraConfig::formFile(settingsPath());
    assign(_profilesInitCheck(loaded));
    // Earlier runs (and earlier versions, which downloaded a new file at every start) left files
    // that no stored profile names. Which ones belong to a profile is known only from a readable
    // lumora.json; without one, no profile file is touched.
    const std::optional<ProfileList> stored = LumoraConfig::storedProfiles(settingsPath());
    _stored = stored.value_or(ProfileList());
    QSet<QString> keep = fileNames(_lumora.profiles) + fileNames(_stored);
    if (!stored) {
        const QDir dir(_profilesDir);
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
            keep.insert(name);
        }
    }
    reportRemoved(ProfileFiles::removeStray(_profilesDir, keep, true));
    co_return;
}

QSet<QString> AppConfigBase::fileNames(const ProfileList& profiles) {
    QSet<QString> names;
    for (const ProfilePtr& profile : profiles) {
        if (profile) {
            names.insert(profile->file);
        }
    }
    return names;
}

void AppConfigBase::reportRemoved(const QStringList& removed) {
    if (!removed.isEmpty()) {
        consoleLine(QStringLiteral("已清理订阅目录中没有订阅记录的文件 %1 个: %2")
                        .arg(removed.size())
                        .arg(removed.join(QStringLiteral(", "))));
    }
}

std::optional<QString> AppConfigBase::storedFileOf(const QString& url) const {
    const QSet<QString> inUse = fileNames(_lumora.profiles);
    for (const ProfilePtr& profile : _stored) {
        const auto* stored = dynamic_cast<const ProfileURL*>(profile.get());
        if (stored && stored->url == url && ProfileFiles::isProfileFile(stored->file) &&
            !inUse.contains(stored->file) &&
            QFileInfo(QDir(_profilesDir).filePath(stored->file)).isFile()) {
            return stored->file;
        }
    }
    return std::nullopt;
}

void AppConfigBase::reloadProfileFile(const QString& file) {
    if (_reactionsInstalled && _lumora.selectedFile == file) {
        applySelection();
    }
}

// Keeps the profiles whose file name is an entry directly inside the profiles folder. If the
// folder does not exist, the whole list is dropped. The selection is not touched, so active() may
// find no profile afterwards.
LumoraConfig AppConfigBase::_profilesInitCheck(const LumoraConfig& config) const {
    QSet<QString> present;
    const QDir dir(_profilesDir);
    if (dir.exists()) {
        for (const QString& name :
             dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            present.insert(name);
        }
    }
    ProfileList kept;
    for (const ProfilePtr& profile : config.profiles) {
        if (profile && present.contains(profile->file)) {
            kept.append(profile);
        }
    }
    LumoraConfigChanges changes;
    changes.profiles = kept;
    return config.copyWith(changes);
}

void AppConfigBase::_initReaction() {
    // Running the rest twice would mark changes still waiting for the timer as saved, and runSave
    // would then skip them.
    if (_reactionsInstalled) {
        return;
    }
    _reactionsInstalled = true;
    // Neither reaction runs at installation: the loaded record is not written until it changes.
    _savedGeneration = _generation;
}

void AppConfigBase::runSave() {
    if (_generation == _savedGeneration) {
        return;
    }
    _savedGeneration = _generation;
    // saveFile reports its own failures; the next change tries again.
    if (!_lumora.saveFile(settingsPath())) {
        return;
    }
    // The list on disk is now the record of which profile files are used: a file it does not
    // name is gone from every screen and would only pile up.
    reportRemoved(ProfileFiles::removeStray(_profilesDir, fileNames(_lumora.profiles), false));
}

void AppConfigBase::applySelection() {
    if (!_lumora.selectedFile) {
        return;
    }
    // A relative name is looked up in the profiles folder, while an absolute path is used as it
    // stands.
    const QString& file = *_lumora.selectedFile;
    const QString path =
        QFileInfo(file).isAbsolute() ? file : _profilesDir + QLatin1Char('/') + file;
    // assign is no coroutine and cannot wait for the core, so the task is detached.
    detachTask(_request->changeConfig(path),
               QStringLiteral("AppConfigBase applying the selected profile"));
}

// Awaits the push, so that the caller learns its result.
QCoro::Task<bool> AppConfigBase::asyncProfile() {
    if (!_lumora.selectedFile) {
        co_return true;
    }
    co_return co_await _request->changeConfig(_profilesDir + QLatin1Char('/') +
                                              *_lumora.selectedFile);
}

// Ownership of the setter passes to the guard.
void AppConfigBase::setSystemProxySetter(std::unique_ptr<SystemProxy> setter) {
    _guard->setProxy(std::move(setter));
}

// Changes only the flag and its signal. The system's setting is the guard's work.
void AppConfigBase::setSystemProxy(bool value) {
    if (_systemProxy == value) {
        return;
    }
    _systemProxy = value;
    emit systemProxyChanged();
}

QCoro::Task<> AppConfigBase::openProxy() {
    const qint64 port = _coreConfig->mixedPort();
    if (port == 0) {
        throw MessageException(tr("未设置代理端口"));
    }
    // A proxy pointing at a port nobody serves cuts the whole machine off: make sure it is the
    // core that listens there (asking it to listen again, in case the port has become free).
    const std::optional<QString> refused = co_await _request->serveMixedPort(port);
    if (refused) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port)) &&
            probe.serverError() == QAbstractSocket::AddressInUseError) {
            throw MessageException(tr("端口 %1 已被占用，请在设置中更换端口").arg(port));
        }
        throw MessageException(tr("内核无法监听端口 %1: %2").arg(port).arg(*refused));
    }
    try {
        _guard->set(QStringLiteral("127.0.0.1"), static_cast<int>(port));
    } catch (const SystemProxyError& e) {
        throw MessageException(tr("设置系统代理失败: ") + e.message());
    }
    setSystemProxy(true);
}

QCoro::Task<> AppConfigBase::closeProxy() {
    // The flag goes false even when the guard leaves the system's setting alone.
    _guard->restoreOnExit();
    setSystemProxy(false);
    co_return;
}

QString AppConfigBase::toString() const {
    const ProfilePtr current = active();
    QStringList names;
    for (const ProfilePtr& profile : _lumora.profiles) {
        names.append(profile ? profile->file : QStringLiteral("null"));
    }
    return QStringLiteral("systemProxy: ") +
           (_systemProxy ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(",\nlumora: ") + QString::fromUtf8(JsonMapping::encode(_lumora)) +
           QStringLiteral(",\nactive: ") + (current ? current->file : QStringLiteral("null")) +
           QStringLiteral(",\nselectedFile: ") +
           _lumora.selectedFile.value_or(QStringLiteral("null")) + QStringLiteral(",\ntunIf: ") +
           (tunIf() ? QStringLiteral("true") : QStringLiteral("false")) +
           QStringLiteral(",\nprofiles: [") + names.join(QStringLiteral(", ")) +
           QStringLiteral("]\n    ");
}

// Like the two setters below, it fills one field and goes through setState, so the change gets the
// usual signal and delayed save.
void AppConfig::setTunIf(bool value) {
    LumoraConfigChanges changes;
    changes.tunIf = value;
    setState(changes);
}

void AppConfig::setMmdbUrl(const QString& value) {
    LumoraConfigChanges changes;
    changes.mmdbUrl = value;
    setState(changes);
}

void AppConfig::setDelayTestUrl(const QString& value) {
    LumoraConfigChanges changes;
    changes.delayTestUrl = value;
    setState(changes);
}
