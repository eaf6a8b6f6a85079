// The start-up checks of the first page: the core answers, the two settings stores load, the
// GeoIP database is there (downloaded when it is not), the selected profile reaches the core, the
// log stream starts, the sign-in is restored; then the main window or the sign-in screen.
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

// What the checks call. The page uses the stores behind it; tests use a scripted one.
class InitSteps {
public:
    virtual ~InitSteps() = default;
    using Progress = std::function<void(qint64 received, qint64 total)>;

    // The status of the core's answer to GET "/"; throws when the request fails.
    virtual QCoro::Task<int> hello() = 0;
    virtual QCoro::Task<void> initCoreConfig() = 0;
    virtual QCoro::Task<void> initAppConfig() = 0;
    virtual QString homeDir() = 0;
    virtual QCoro::Task<bool> verifyMmdb(QString path) = 0;
    virtual QString mmdbUrl() = 0;
    virtual QCoro::Task<void> downloadFile(QString path, QString url, Progress progress) = 0;
    virtual QCoro::Task<void> asyncCoreConfig() = 0;
    virtual bool tunIf() = 0;
    virtual bool tunEnable() = 0;
    virtual QCoro::Task<bool> asyncProfile() = 0;
    virtual void startSubLogs() = 0;
    virtual QCoro::Task<void> loadLoginState() = 0;
    virtual bool isLoggedIn() = 0;
    virtual void navigate(const QString& path) = 0;
    virtual void showSnackBar(const QString& text) = 0;
};

class InitFlow : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

public:
    explicit InitFlow(std::shared_ptr<InitSteps> steps, QObject* parent = nullptr);

    bool downloading() const { return _downloading; }
    double progress() const { return _progress; }

    // Runs both phases; an error of either goes to the error handler. Never throws.
    QCoro::Task<void> run();

signals:
    void downloadingChanged();
    void progressChanged();

private:
    QCoro::Task<void> firstPhase();
    QCoro::Task<void> secondPhase();
    void handleError(const std::exception_ptr& error);
    void setDownloading(bool value);
    void setProgress(double value);

    std::shared_ptr<InitSteps> _steps;
    bool _downloading = false;
    double _progress = 0;
    QString _step;  // the step running now: what the error lines report as the trace
};

// The error's type as the start-up lines name it.
QString initErrorType(const std::exception_ptr& error);
