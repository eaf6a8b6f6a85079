// A zip file written in one go, through Qt's own zip writer (deflated entries).
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QZipWriter;

class ZipArchive {
public:
    // Opens `path` for writing (replacing a file there); check ok().
    explicit ZipArchive(const QString& path);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool ok() const;
    void add(const QString& name, const QByteArray& content);
    // Finishes the file; false when it could not be written whole.
    bool close();

private:
    std::unique_ptr<QZipWriter> _writer;
};
