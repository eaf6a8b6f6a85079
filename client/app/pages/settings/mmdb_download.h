// The download of the GeoIP database Country.mmdb that the settings screen's button starts. It
// is kept apart from the screen so that a screen built anew while a download runs sees that
// download and cannot start a second one over the same file.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>

class AppConfigBase;
class OverlayService;
class Request;

class MmdbDownload : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program has one GeoIP download; the settings screen hands it over.")
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)

public:
    enum class State { Idle, Running, Done, Failed };
    Q_ENUM(State)

    MmdbDownload(Request* request, AppConfigBase* appConfig, OverlayService* overlay,
                 QString homeDir, QObject* parent = nullptr);

    State state() const { return _state; }
    // While running: the part received, from 0 to 1, or -1 while the size is unknown.
    double fraction() const { return _fraction; }
    QString targetPath() const;

    // The button's press: a running download is only reported; otherwise the address of the
    // app settings is downloaded over the home directory's Country.mmdb, which is replaced only
    // once the whole file has arrived. A changed address turns a finished or failed download
    // back to idle.
    void press();

signals:
    void changed();

private:
    QCoro::Task<> download();
    void set(State state, double fraction);

    Request* _request;
    AppConfigBase* _appConfig;
    OverlayService* _overlay;
    QString _homeDir;
    QString _address;  // what the latest download fetched
    State _state = State::Idle;
    double _fraction = 0;
};
