// An error that carries a message meant for the user (for example "未设置代理端口").
// Screens show message() unchanged; what() is "Exception: " followed by the message, the form
// in which such errors appear in log lines.
#pragma once

#include <QString>

#include <stdexcept>

class MessageException : public std::runtime_error {
public:
    explicit MessageException(const QString& message)
        : std::runtime_error((QStringLiteral("Exception: ") + message).toStdString()),
          _message(message) {}

    const QString& message() const { return _message; }

private:
    QString _message;
};
