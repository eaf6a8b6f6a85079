// The state of the first page ("/"): runs the start-up checks against the process's stores and
// shows the download screen while Country.mmdb is fetched.
#pragma once

#include "app/pages/index/init_flow.h"
#include "app/pages/page_state.h"

class InitPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

public:
    using PageState::PageState;

    bool downloading() const { return _flow && _flow->downloading(); }
    double progress() const { return _flow ? _flow->progress() : 0.0; }

signals:
    void downloadingChanged();
    void progressChanged();

protected:
    // Starts the checks at once, without waiting for them.
    void attached() override;

private:
    InitFlow* _flow = nullptr;
};
