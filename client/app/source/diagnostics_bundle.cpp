#include "app/source/diagnostics_bundle.h"

#include "app/bean/config_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/bean/proxies_bean.h"
#include "app/bean/subscribe_bean.h"
#include "app/platform/autostart.h"
#include "app/platform/preferences.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/request.h"
#include "app/source/run_log.h"
#include "app/source/secret_mask.h"
#include "app/source/startup_settings.h"
#include "app/source/system_proxy_guard.h"
#include "app/source/zip_archive.h"
#include "app/utils/version_compare.h"

#include <yaml-cpp/yaml.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace {

const QByteArray kCutAtStart = "…（前面的内容已截断）\n";
const QByteArray kCutAtEnd = "\n…（后面的内容已截断）\n";

// At most kEntryLimit bytes of `path`: its end for a log, its start otherwise.
QByteArray readBounded(const QString& path, bool keepEnd, QString* problem) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return {};
    }
    const qint64 limit = DiagnosticsBundle::kEntryLimit;
    if (file.size() <= limit) {
        return file.readAll();
    }
    if (!keepEnd) {
        return file.read(limit) + kCutAtEnd;
    }
    file.seek(file.size() - limit);
    QByteArray tail = file.readAll();
    // Start at a whole line.
    const qsizetype newline = tail.indexOf('\n');
    return kCutAtStart + (newline >= 0 ? tail.mid(newline + 1) : tail);
}

QString yesNo(bool value) {
    return value ? QStringLiteral("是") : QStringLiteral("否");
}

template <class T>
QCoro::Task<std::optional<T>> attempt(QCoro::Task<T> task, QString* problem) {
    try {
        T value = co_await std::move(task);
        co_return value;
    } catch (const std::exception& e) {
        *problem = QString::fromUtf8(e.what());
    }
    co_return std::nullopt;
}

}  // namespace

DiagnosticsBundle::DiagnosticsBundle(Sources sources, QObject* parent)
    : QObject(parent), _sources(std::move(sources)), _request(_sources.request) {}

QString DiagnosticsBundle::suggestedFileName(const QDateTime& time) {
    return QStringLiteral("orvane-diagnostics-") +
           time.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".zip");
}

SecretMask DiagnosticsBundle::secretMask() const {
    SecretMask mask;
    if (const AuthManager* auth = _sources.auth) {
        mask.addSecret(auth->loginToken());
        mask.addSecret(auth->loginAuthData());
        mask.addSecret(auth->loginEmail());
        if (const SubscribeData* data = auth->subscribeData()) {
            mask.addAddress(data->subscribeUrl);
            mask.addSecret(data->token);
            mask.addSecret(data->uuid);
            mask.addSecret(data->email);
        }
    }
    if (const AppConfigBase* app = _sources.appConfig) {
        for (const ProfilePtr& profile : app->profiles()) {
            if (profile && profile->type() == ProfileType::URL) {
                mask.addAddress(static_cast<const ProfileURL&>(*profile).url);
            }
        }
    }
    // The core's own secret and the credentials of its listeners, wherever else they show.
    try {
        const YAML::Node config = YAML::LoadFile(
            QDir(_sources.homeDir).filePath(QStringLiteral("config.yaml")).toStdString());
        if (config["secret"] && config["secret"].IsScalar()) {
            mask.addSecret(QString::fromStdString(config["secret"].Scalar()));
        }
        if (config["authentication"] && config["authentication"].IsSequence()) {
            for (const YAML::Node& entry : config["authentication"]) {
                if (entry.IsScalar()) {
                    const QString credential = QString::fromStdString(entry.Scalar());
                    mask.addSecret(credential);
                    mask.addSecret(credential.section(QLatin1Char(':'), 1));
                }
            }
        }
    } catch (const std::exception&) {
        // No readable config.yaml: its entry in the bundle is masked by its keys alone.
    }
    return mask;
}

QCoro::Task<QByteArray> DiagnosticsBundle::summary(const SecretMask& mask) {
    QStringList lines{QStringLiteral("Orvane加速器 诊断信息")};
    const auto line = [&lines](const QString& label, const QString& value) {
        lines << label + QStringLiteral(": ") + value;
    };
    line(QStringLiteral("生成时间"), RunLog::stamp(QDateTime::currentDateTime()));
    line(QStringLiteral("程序版本"), ownVersion());
    line(QStringLiteral("Qt"), QString::fromLatin1(qVersion()) + QStringLiteral("（构建时 ") +
                                   QStringLiteral(QT_VERSION_STR) + QStringLiteral("）"));
    line(QStringLiteral("系统"), QSysInfo::prettyProductName() + QStringLiteral(", ") +
                                     QSysInfo::kernelType() + QLatin1Char(' ') +
                                     QSysInfo::kernelVersion() + QStringLiteral(", ") +
                                     QSysInfo::currentCpuArchitecture());

    QPointer<DiagnosticsBundle> self(this);
    if (_request) {
        QString problem;
        auto asking = attempt(_request->getClashVersion(), &problem);
        const auto version = co_await std::move(asking);
        if (!self) {
            co_return {};
        }
        line(QStringLiteral("核心版本"),
             version && *version ? **version : QStringLiteral("不可用 ") + problem);
        problem.clear();
        auto listing = attempt(_request->getProxies(), &problem);
        const auto proxies = co_await std::move(listing);
        if (!self) {
            co_return {};
        }
        if (proxies) {
            QStringList groups;
            for (const auto& [name, entry] : proxies->proxies) {
                if (const Group* group = std::get_if<Group>(&entry)) {
                    groups << QStringLiteral("  %1（%2，%3 个成员，当前 %4）")
                                  .arg(name, toWire(group->type))
                                  .arg(group->all.size())
                                  .arg(group->now);
                }
            }
            line(QStringLiteral("代理数量"),
                 QString::number(proxies->proxies.size() - groups.size()));
            line(QStringLiteral("代理组数量"), QString::number(groups.size()));
            lines << groups;
        } else {
            line(QStringLiteral("代理列表"), QStringLiteral("不可用 ") + problem);
        }
    }
    if (const CoreConfigBase* core = _sources.coreConfig) {
        line(QStringLiteral("TUN 已开启"), yesNo(core->tunEnable()));
        line(QStringLiteral("混合端口"), QString::number(core->mixedPort()));
    }
    if (const AppConfigBase* app = _sources.appConfig) {
        line(QStringLiteral("连接方式"),
             app->tunIf() ? QStringLiteral("TUN") : QStringLiteral("系统代理"));
        line(QStringLiteral("系统代理已由本程序设置"), yesNo(app->systemProxy()));
        line(QStringLiteral("配置文件数量"), QString::number(app->profiles().size()));
        line(QStringLiteral("当前配置文件"),
             app->selectedFile().value_or(QStringLiteral("（无）")));
    }
    if (SystemProxyGuard* guard = _sources.systemProxy) {
        line(QStringLiteral("系统代理记录"), yesNo(guard->recorded()));
        try {
            const ProxySettings desktop = guard->desktopSettings();
            for (auto it = desktop.begin(); it != desktop.end(); ++it) {
                lines << QStringLiteral("  ") + it.key() + QStringLiteral(" = ") + it.value();
            }
        } catch (const std::exception& e) {
            lines << QStringLiteral("  桌面代理设置不可读: ") + QString::fromUtf8(e.what());
        }
    }
    if (const AuthManager* auth = _sources.auth) {
        line(QStringLiteral("已登录"), yesNo(auth->isLoggedIn()));
    }
    if (const StartupSettings* startup = _sources.startup) {
        line(QStringLiteral("开机自启"), yesNo(startup->autostart()) + QStringLiteral("（") +
                                             autostart::location() + QStringLiteral("）"));
        line(QStringLiteral("静默启动"), yesNo(startup->quietStart()));
        line(QStringLiteral("启动时自动连接"), yesNo(startup->autoConnect()));
    }
    co_return mask.text(lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

QCoro::Task<QString> DiagnosticsBundle::write(QString path) {
    QPointer<DiagnosticsBundle> self(this);
    const SecretMask mask = secretMask();
    struct Entry {
        QString name;
        QByteArray content;
    };
    QList<Entry> entries;
    QStringList problems;

    // Tasks are named before they are awaited: GCC 12 mishandles temporaries around co_await.
    auto summarising = summary(mask);
    const QByteArray summaryText = co_await std::move(summarising);
    entries.append({QStringLiteral("summary.txt"), summaryText});
    if (!self) {
        co_return QStringLiteral("cancelled");
    }
    if (_request) {
        QString problem;
        auto reading = attempt(_request->getConfigs(), &problem);
        const auto configs = co_await std::move(reading);
        if (!self) {
            co_return QStringLiteral("cancelled");
        }
        if (configs && *configs) {
            entries.append(
                {QStringLiteral("core/configs.json"), mask.json(JsonMapping::encode(**configs))});
        } else {
            problems << QStringLiteral("core/configs.json: ") + problem;
        }
    }

    const QDir home(_sources.homeDir);
    // Each file bounded (logs keep their end), masked, and left out once the whole is too big.
    qint64 total = 0;
    const auto addFile = [&](const QString& name, const QString& file, bool keepEnd, auto masker) {
        if (!QFile::exists(file)) {
            return;
        }
        if (total >= kTotalLimit) {
            problems << name + QStringLiteral(": 超出诊断包大小上限，未包含");
            return;
        }
        QString problem;
        const QByteArray raw = readBounded(file, keepEnd, &problem);
        if (!problem.isEmpty()) {
            problems << name + QStringLiteral(": ") + problem;
            return;
        }
        const QByteArray content = masker(raw);
        total += content.size();
        entries.append({name, content});
    };
    const auto asJson = [&](const QByteArray& c) { return mask.json(c); };
    const auto asText = [&](const QByteArray& c) {
        return mask.text(QString::fromUtf8(c)).toUtf8();
    };
    addFile(QStringLiteral("settings/config.yaml"), home.filePath(QStringLiteral("config.yaml")),
            false, [&](const QByteArray& c) { return mask.yaml(c); });
    for (const char* name : {"lumora.json", "cloud_config_cache.json", "system_proxy.json"}) {
        const QString file = QString::fromLatin1(name);
        addFile(QStringLiteral("settings/") + file, home.filePath(file), false, asJson);
    }
    if (_sources.preferences) {
        addFile(QStringLiteral("settings/preferences.ini"), _sources.preferences->fileName(), false,
                [&](const QByteArray& c) { return mask.ini(c); });
    }
    if (_sources.runLog) {
        // Newest first, so that the limit drops the oldest parts.
        QStringList logs = _sources.runLog->files();
        std::reverse(logs.begin(), logs.end());
        for (const QString& file : logs) {
            addFile(QStringLiteral("logs/") + QFileInfo(file).fileName(), file, true, asText);
        }
    }
    if (!problems.isEmpty()) {
        entries.append({QStringLiteral("problems.txt"),
                        mask.text(problems.join(QLatin1Char('\n'))).toUtf8() + '\n'});
    }

    ZipArchive zip(path);
    if (!zip.ok()) {
        co_return QCoreApplication::translate("DiagnosticsBundle", "无法写入 ") + path;
    }
    for (const Entry& entry : entries) {
        zip.add(entry.name, entry.content);
    }
    if (!zip.close()) {
        QFile::remove(path);
        co_return QCoreApplication::translate("DiagnosticsBundle", "无法写入 ") + path;
    }
    co_return QString();
}
