// The program's and the core's log lines of this run and of the previous one, kept as files in
// the home folder's "logs" folder for the diagnostics bundle. Each stream is one file per run,
// "<name>.log"; at the next start it becomes "<name>.previous.log". A file that reaches its
// limit moves aside as "<name>.log.1" (replacing an older one) and starts again, so a stream
// never takes more than four limits on disk, whatever runs long or talks much.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QObject>
#include <QString>
#include <QStringList>

class LogsSubscription;

// One stream's files.
class RotatingLogFile {
public:
    RotatingLogFile(QString dir, QString name, qint64 limit);

    // Keeps the last run's files as the previous ones and starts this run's empty.
    void startRun();
    void append(const QString& line);

    // This run's and the previous run's files that exist, oldest part first.
    QStringList files() const;

private:
    QString path(const QString& suffix) const;
    bool open();

    QString _dir;
    QString _name;
    qint64 _limit;
    QFile _file;
};

class RunLog : public QObject {
    Q_OBJECT

public:
    // Each file moves aside at this size.
    static constexpr qint64 kFileLimit = 1024 * 1024;

    explicit RunLog(QString homeDir, qint64 fileLimit = kFileLimit, QObject* parent = nullptr);
    ~RunLog() override;

    QString dir() const { return _dir; }

    // Starts this run's files and records every console line from now on.
    void start();
    // Records the core's log lines as the log stream delivers them.
    void followCore(LogsSubscription* logs);

    void appendProgramLine(const QString& line, const QDateTime& time);
    void appendCoreLine(const QString& level, const QString& payload, const QDateTime& time);

    // Every log file of both runs, for the bundle.
    QStringList files() const;

    // The time stamp of a log line: local, "yyyy-MM-dd HH:mm:ss.zzz".
    static QString stamp(const QDateTime& time);

private:
    QString _dir;
    RotatingLogFile _program;
    RotatingLogFile _core;
    bool _started = false;
};
