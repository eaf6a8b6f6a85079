// Bringing subscriptions into the profile list from the main window: the signed-in user's own
// subscription (imported and selected after the window opens, stale copies of it cleaned up),
// and "clash://install-config" links handed over by the system (imported after the user agrees).
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class AppConfigBase;
class ProfileURL;
struct SubscriptionDownload;
class AuthManager;
class OverlayService;
class Request;

// What an install link asks for, when it is one.
struct InstallLink {
    QString url;
    QString name;
};

class SubscriptionImport : public QObject {
    Q_OBJECT

public:
    SubscriptionImport(AppConfigBase* appConfig, Request* request, AuthManager* auth,
                       OverlayService* overlay, QObject* parent = nullptr);

    static constexpr const char* kDefaultName = "用户订阅配置";

    // Imports the user's subscription when there is a usable one and selects it; otherwise
    // removes the stale copies of earlier user subscriptions.
    QCoro::Task<> _autoAddSubscribeIfAvailable();
    void _clearOldUserSubscriptions();

    // The link's "url" and "name" after decoding the whole link; nothing for a link of another
    // host (ignored silently). A link without "url" gives an empty url.
    static std::optional<InstallLink> parseInstallLink(const QString& link);
    // Asks the user, then downloads and appends the profile. True when a profile was added.
    QCoro::Task<bool> importLink(QString link);

    // How a downloaded profile is checked before it joins the list (the core's check unless a
    // test hands in another).
    void setProfileCheck(std::function<QCoro::Task<>(QString path)> check) {
        _check = std::move(check);
    }

private:
    void snackBar(const QString& text) const;
    QCoro::Task<SubscriptionDownload> download(ProfileURL profile, QString ownFile = {});

    QPointer<AppConfigBase> _appConfig;
    QPointer<Request> _request;
    QPointer<AuthManager> _auth;
    QPointer<OverlayService> _overlay;
    std::function<QCoro::Task<>(QString path)> _check;
};
