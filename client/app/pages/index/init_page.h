// The state of the first page ("/"): runs the start-up checks against the process's stores and
// shows the download screen while Country.mmdb is fetched.
#pragma once

#include "app/pages/index/init_flow.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>

class InitPageState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

public:
    // Starts the checks at once, without waiting for them.
    explicit InitPageState(QObject* parent = nullptr);

    bool downloading() const { return _flow->downloading(); }
    double progress() const { return _flow->progress(); }

signals:
    void downloadingChanged();
    void progressChanged();

private:
    InitFlow* _flow;
};
