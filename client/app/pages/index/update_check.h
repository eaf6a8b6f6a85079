// The update notice of the main window: compares the cloud configuration's newest version with
// the program's own and, when it is newer, offers to open the download page.
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>

class GlobalConfigManager;
class OverlayService;
class UrlLauncher;

class UpdateCheck : public QObject {
    Q_OBJECT

public:
    UpdateCheck(GlobalConfigManager* cloud, OverlayService* overlay, UrlLauncher* launcher,
                QObject* parent = nullptr);

    // Prints what it found; shows the notice only for a newer version. Never fails.
    QCoro::Task<> _checkForUpdate();
    static bool _isNewerVersion(const QString& latest, const QString& current);
    QCoro::Task<> _showUpdateDialog(QString content, QString url);
    QCoro::Task<> _showDownloadTipDialog(QString url);

    // The version to compare against (the program's own unless a test sets one).
    void setOwnVersion(const QString& version) { _ownVersion = version; }

private:
    QPointer<GlobalConfigManager> _cloud;
    QPointer<OverlayService> _overlay;
    QPointer<UrlLauncher> _launcher;
    QString _ownVersion;
};
