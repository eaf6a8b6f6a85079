// LogsSubscription: follows the core's log stream at the log level of the core settings and
// keeps the latest 1000 lines for the whole process. Listeners hear of every buffer change.
#pragma once

#include "app/bean/log_bean.h"
#include "app/source/request_stream.h"

#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class CoreConfigBase;
class Request;

class LogsSubscription : public QObject {
    Q_OBJECT

public:
    static constexpr int maxLines = 1000;

    LogsSubscription(CoreConfigBase* coreConfig, Request* request, QObject* parent = nullptr);
    ~LogsSubscription() override;

    // Installs the reaction on the log level; it opens the stream at once.
    void startSubLogs();
    // The buffered lines, oldest first, as a new list.
    QList<LogData> logList() const;
    const std::deque<LogData>& lines() const { return _lines; }
    void clearLogs();

    using Listener = std::function<void()>;
    int addListener(Listener listener);
    void removeListener(int id);
    // Cancels the stream and drops the listeners.
    void dispose();

    // The level the current stream was opened with; nothing before the first start.
    std::optional<LogLevel> streamLevel() const { return _streamLevel; }

signals:
    // Fine-grained changes for list models, then `changed` after each of them.
    void lineAppended();
    void oldestLineRemoved();
    void cleared();
    void changed();

private:
    void followLevel();
    void subscribe(LogLevel level);
    void onLine(std::optional<LogData> line);
    void notify();

    CoreConfigBase* _coreConfig;
    Request* _request;
    std::deque<LogData> _lines;
    std::unique_ptr<StreamSubscription<LogData>> _subscription;
    std::optional<LogLevel> _streamLevel;
    bool _started = false;
    std::map<int, Listener> _listeners;
    int _nextListener = 1;
};
