/*
 * Writes two log streams, one fed by the console recorder and one by a log subscription, into
 * files that rotate by run and by size. RunLog stamps each entry and hands it to the stream's
 * RotatingLogFile, which checks the size before it writes. start() has to come first: until it has
 * opened the files, appended lines are dropped. The destructor takes the console recorder away
 * again, because its callback points back at the RunLog.
 */
#include "app/source/run_log.h"

#include "app/source/logs_subscription.h"
#include "app/utils/console.h"

#include <QDir>

RotatingLogFile::RotatingLogFile(QString dir, QString name, qint64 limit)
    : _dir(std::move(dir)), _name(std::move(name)), _limit(limit) {}

QString RotatingLogFile::path(const QString& suffix) const {
    return QDir(_dir).filePath(_name + suffix);
}

void RotatingLogFile::startRun() {
    _file.close();
    for (const auto& [current, previous] :
         {std::pair{QStringLiteral(".log"), QStringLiteral(".previous.log")},
          std::pair{QStringLiteral(".log.1"), QStringLiteral(".previous.log.1")}}) {
        // QFile::rename does not overwrite, so the old target goes first. It goes even when there
        // is no current file to take its place; otherwise a part from an older run would stay
        // beside the new previous log.
        QFile::remove(path(previous));
        QFile::rename(path(current), path(previous));
    }
    open();
}

bool RotatingLogFile::open() {
    _file.setFileName(path(QStringLiteral(".log")));
    // Unbuffered: the lines before a crash are the ones the next run's bundle needs most.
    return _file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

void RotatingLogFile::append(const QString& line) {
    if (!_file.isOpen()) {
        return;  // the folder could not be written: the console still has every line
    }
    // Tested before the write, so no line is split between files: with a limit of 1000, a file of
    // 990 bytes still takes a line of 50, and the next line starts a new file.
    if (_file.size() >= _limit) {
        _file.close();
        QFile::remove(path(QStringLiteral(".log.1")));
        QFile::rename(path(QStringLiteral(".log")), path(QStringLiteral(".log.1")));
        if (!open()) {
            return;
        }
    }
    _file.write(line.toUtf8() + '\n');
}

QStringList RotatingLogFile::files() const {
    QStringList found;
    for (const char* suffix : {".previous.log.1", ".previous.log", ".log.1", ".log"}) {
        const QString candidate = path(QString::fromLatin1(suffix));
        if (QFile::exists(candidate)) {
            found << candidate;
        }
    }
    return found;
}

RunLog::RunLog(QString homeDir, qint64 fileLimit, QObject* parent)
    : QObject(parent),
      _dir(QDir(homeDir).filePath(QStringLiteral("logs"))),
      _program(_dir, QStringLiteral("orvane"), fileLimit),
      _core(_dir, QStringLiteral("core"), fileLimit) {}

RunLog::~RunLog() {
    // An instance that never started has set no recorder and leaves the present one alone.
    if (_started) {
        setConsoleRecorder({});
    }
}

QString RunLog::stamp(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void RunLog::start() {
    if (_started) {
        return;
    }
    _started = true;
    QDir().mkpath(_dir);
    _program.startRun();
    _core.startRun();
    setConsoleRecorder(
        [this](const QString& line) { appendProgramLine(line, QDateTime::currentDateTime()); });
}

void RunLog::followCore(LogsSubscription* logs) {
    connect(logs, &LogsSubscription::lineAppended, this, [this, logs] {
        // Reads the newest entry from the list, so it relies on the signal coming once the line is
        // at the back.
        if (!logs->lines().empty()) {
            const LogData& line = logs->lines().back();
            appendCoreLine(toWire(line.type), line.payload,
                           line.time.value_or(QDateTime::currentDateTime()));
        }
    });
}

void RunLog::appendProgramLine(const QString& line, const QDateTime& time) {
    // A block of several lines keeps one stamp on its first line.
    _program.append(stamp(time) + QLatin1Char(' ') + line);
}

void RunLog::appendCoreLine(const QString& level, const QString& payload, const QDateTime& time) {
    _core.append(stamp(time) + QStringLiteral(" [") + level.toUpper() + QStringLiteral("] ") +
                 payload);
}

QStringList RunLog::files() const {
    return _program.files() + _core.files();
}
