#include "app/source/logs_subscription.h"

#include "app/source/core_config.h"
#include "app/source/request.h"

LogsSubscription::LogsSubscription(CoreConfigBase* coreConfig, Request* request, QObject* parent)
    : QObject(parent), _coreConfig(coreConfig), _request(request) {}

LogsSubscription::~LogsSubscription() = default;

void LogsSubscription::startSubLogs() {
    if (_started) {
        return;
    }
    _started = true;
    connect(_coreConfig, &CoreConfigBase::clashChanged, this, &LogsSubscription::followLevel);
    followLevel();
}

void LogsSubscription::followLevel() {
    const LogLevel level = _coreConfig->clash().logLevel.value_or(LogLevel::info);
    if (_streamLevel == level) {
        return;  // another setting changed, or the same level was set again
    }
    subscribe(level);
}

void LogsSubscription::subscribe(LogLevel level) {
    if (_subscription) {
        _subscription->cancel();
    }
    _streamLevel = level;
    _subscription = _request->logs(level);
    // No error handler: a bad line or a failed connection is reported as unhandled; a failed
    // stream stays closed until the level changes.
    _subscription->listen(this, [this](std::optional<LogData> line) { onLine(std::move(line)); });
}

void LogsSubscription::onLine(std::optional<LogData> line) {
    if (!line) {
        return;
    }
    if (static_cast<int>(_lines.size()) >= maxLines) {
        _lines.pop_front();
        emit oldestLineRemoved();
    }
    _lines.push_back(std::move(*line));
    emit lineAppended();
    notify();
}

QList<LogData> LogsSubscription::logList() const {
    return QList<LogData>(_lines.begin(), _lines.end());
}

void LogsSubscription::clearLogs() {
    _lines.clear();
    emit cleared();
    notify();
}

int LogsSubscription::addListener(Listener listener) {
    const int id = _nextListener++;
    _listeners.emplace(id, std::move(listener));
    return id;
}

void LogsSubscription::removeListener(int id) {
    _listeners.erase(id);
}

void LogsSubscription::dispose() {
    if (_subscription) {
        _subscription->cancel();
        _subscription.reset();
    }
    _listeners.clear();
}

void LogsSubscription::notify() {
    emit changed();
    // A listener may remove itself (or others) while being told.
    const auto listeners = _listeners;
    for (const auto& [id, listener] : listeners) {
        if (_listeners.count(id) != 0) {
            listener();
        }
    }
}
