#include "app/source/zip_archive.h"

#include <private/qzipwriter_p.h>

ZipArchive::ZipArchive(const QString& path) : _writer(std::make_unique<QZipWriter>(path)) {
    _writer->setCompressionPolicy(QZipWriter::AlwaysCompress);
}

ZipArchive::~ZipArchive() = default;

bool ZipArchive::ok() const {
    return _writer->status() == QZipWriter::NoError && _writer->isWritable();
}

void ZipArchive::add(const QString& name, const QByteArray& content) {
    _writer->addFile(name, content);
}

bool ZipArchive::close() {
    _writer->close();
    return _writer->status() == QZipWriter::NoError;
}
