#include "app/pages/settings/mmdb_download.h"

#include "app/component/overlay_service.h"
#include "app/exceptions/message_exception.h"
#include "app/source/app_config.h"
#include "app/source/request.h"

#include <QDir>
#include <QPointer>

MmdbDownload::MmdbDownload(Request* request, AppConfigBase* appConfig, OverlayService* overlay,
                           QString homeDir, QObject* parent)
    : QObject(parent),
      _request(request),
      _appConfig(appConfig),
      _overlay(overlay),
      _homeDir(std::move(homeDir)) {
    // A finished or failed download belongs to the address it fetched: a new address shows
    // the button idle again.
    connect(_appConfig, &AppConfigBase::lumoraChanged, this, [this] {
        if (_state != State::Running && _state != State::Idle &&
            _appConfig->lumora().mmdbUrl != _address) {
            set(State::Idle, 0);
        }
    });
}

QString MmdbDownload::targetPath() const {
    return QDir(_homeDir).filePath(QStringLiteral("Country.mmdb"));
}

void MmdbDownload::press() {
    // Only a running download refuses a press: after one has finished the database can be
    // fetched again (from a new address, or a newer file from the same one).
    if (_state == State::Running) {
        _overlay->showSnackBar(tr("下载中，请稍等"));
        return;
    }
    download();
}

QCoro::Task<> MmdbDownload::download() {
    QPointer<MmdbDownload> self(this);
    set(State::Running, 0);
    _address = _appConfig->lumora().mmdbUrl;
    QString failure;
    try {
        auto downloading =
            _request->downFile(targetPath(), _address, [self](qint64 received, qint64 total) {
                if (self && self->_state == State::Running) {
                    self->set(State::Running, total > 0 ? double(received) / double(total) : -1);
                }
            });
        co_await std::move(downloading);
    } catch (const MessageException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) {
        co_return;
    }
    if (failure.isEmpty()) {
        set(State::Done, 1);
        _overlay->showSnackBar(tr("下载完成，请重启应用以启用新的MMDB"));
    } else {
        set(State::Failed, -1);
        _overlay->showSnackBar(failure);
    }
}

void MmdbDownload::set(State state, double fraction) {
    // Repeated progress with the same values emits nothing.
    if (state == _state && fraction == _fraction) {
        return;
    }
    _state = state;
    _fraction = fraction;
    emit changed();
}
