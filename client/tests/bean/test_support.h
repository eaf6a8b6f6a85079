// Helpers shared by the record tests: sample files, temporary folders, captured console lines.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "app/bean/json_mapping.h"

#include <optional>
#include <string>
#include <string_view>

// Reads and writes whole files for the tests and captures Qt log lines by swapping the
// process-wide message handler. The captured lines live in one static list, so captures share it
// and each new one starts by emptying it.
inline QByteArray readSample(const QString& name) {
    QFile file(QStringLiteral(ORVANE_TEST_DATA "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing sample " << name.toStdString();
    }
    return file.readAll();
}

// A file that cannot be opened gives the same empty result as an empty file.
inline QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns void because the ASSERT macros need it; a failure leaves this helper but the calling
// test goes on.
inline void writeAll(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// Collects every qDebug/qInfo/qWarning line printed while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() {
        lines().clear();
        _previous = qInstallMessageHandler(&ConsoleCapture::handle);
    }
    // Puts back the handler that was active before, so captures must end in the reverse order of
    // their start.
    ~ConsoleCapture() { qInstallMessageHandler(_previous); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    static QStringList& lines() {
        static QStringList captured;
        return captured;
    }

private:
    // Static because Qt takes a plain function pointer, which is also why the list is static.
    // Messages are stored and not passed on.
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        lines().append(message);
    }
    QtMessageHandler _previous = nullptr;
};

inline std::string str(const QString& s) {
    return s.toStdString();
}

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

// Text is read in one pass, parsed values from their tree: both readers must give the same
// record, or fail with the same error.
template <class T>
void expectSameResult(const std::string& json) {
    std::optional<T> fromText;
    std::optional<T> fromValue;
    std::string textError = "none";
    std::string valueError = "none";
    try {
        fromText = JsonMapping::decode<T>(std::string_view(json));
    } catch (const JsonMappingError& e) {
        textError = e.what();
    }
    try {
        fromValue = JsonMapping::decode<T>(JsonMapping::parse(json));
    } catch (const JsonMappingError& e) {
        valueError = e.what();
    }
    EXPECT_EQ(textError, valueError) << json;
    EXPECT_EQ(fromText, fromValue) << json;
}
