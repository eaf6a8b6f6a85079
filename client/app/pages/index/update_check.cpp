#include "app/pages/index/update_check.h"

#include "app/bean/cloud_config_bean.h"
#include "app/component/overlay_service.h"
#include "app/component/url_launcher.h"
#include "app/source/global_config_manager.h"
#include "app/utils/console.h"
#include "app/utils/utils.h"
#include "app/utils/version_compare.h"

#include <QUrl>

UpdateCheck::UpdateCheck(GlobalConfigManager* cloud, OverlayService* overlay, UrlLauncher* launcher,
                         QObject* parent)
    : QObject(parent),
      _cloud(cloud),
      _overlay(overlay),
      _launcher(launcher),
      _ownVersion(ownVersion()) {}

bool UpdateCheck::_isNewerVersion(const QString& latest, const QString& current) {
    return isNewerVersion(latest, current);
}

QCoro::Task<> UpdateCheck::_checkForUpdate() {
    try {
        const QString own = _ownVersion;
        const CloudConfig config = _cloud ? _cloud->cloudConfig() : CloudConfig::defaultConfig();
        const QString version = config.updateVersion.value_or(QString());
        const QString url = config.updateURL.value_or(QString());
        if (version.isEmpty() || url.isEmpty() || version == QLatin1String("XX") ||
            url == QLatin1String("XX")) {
            consoleLine(QStringLiteral("云端配置中没有有效的更新信息"));
            co_return;
        }
        if (!_isNewerVersion(version, own)) {
            consoleLine(QStringLiteral("当前版本已是最新: ") + own);
            co_return;
        }
        consoleLine(QStringLiteral("检测到新版本: ") + version + QStringLiteral(" (当前版本: ") +
                    own + QStringLiteral(")"));
        co_await _showUpdateDialog(config.updateContent.value_or(tr("发现新版本可用")), url);
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("检查更新失败: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<> UpdateCheck::_showUpdateDialog(QString content, QString url) {
    if (!_overlay) {
        co_return;
    }
    QPointer<UpdateCheck> self(this);
    DialogSpec spec;
    spec.title = tr("软件更新提示");
    spec.text = tr("更新公告：") + content + tr("\n\n检测到最新版本可用于更新，请点击【更新】按钮");
    spec.buttons = {tr("稍后"), tr("更新")};
    spec.dismissible = false;
    const DialogResult answer = co_await _overlay->showDialog(spec);
    if (!self || answer.button != 1) {
        co_return;
    }
    try {
        const QUrl address(url, QUrl::StrictMode);
        // Only web pages: an address from the cloud must not start anything else.
        if (!isHttpAddress(address) || !_launcher || !_launcher->open(address)) {
            _overlay->showSnackBar(tr("无法打开更新链接: ") + url);
            co_return;
        }
        co_await _showDownloadTipDialog(url);
    } catch (const std::exception& e) {
        if (self && _overlay) {
            _overlay->showSnackBar(tr("打开更新链接失败: ") + QString::fromUtf8(e.what()));
        }
    }
}

QCoro::Task<> UpdateCheck::_showDownloadTipDialog(QString url) {
    if (!_overlay) {
        co_return;
    }
    DialogSpec spec;
    spec.title = tr("下载提示");
    spec.text = tr("浏览器已打开，请在浏览器中下载安装包并手动安装\n\n新包下载地址：") + url;
    spec.buttons = {tr("我知道了")};
    spec.dismissible = false;
    co_await _overlay->showDialog(spec);
}
