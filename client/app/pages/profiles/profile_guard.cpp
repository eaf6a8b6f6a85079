#include "app/pages/profiles/profile_guard.h"

#include "app/source/request.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <optional>

namespace ProfileGuard {

namespace {

// Enough of the start of a file to tell a page from a profile.
constexpr qint64 kSniffBytes = 4096;

bool looksLikeHtml(const QByteArray& head) {
    QByteArray text = head;
    if (text.startsWith("\xEF\xBB\xBF")) {
        text.remove(0, 3);
    }
    text = text.trimmed().toLower();
    return text.startsWith("<!doctype html") || text.startsWith("<html") ||
           text.startsWith("<head") || text.startsWith("<body") ||
           (text.startsWith('<') && text.contains("<html"));
}

}  // namespace

QString invalidText(const QString& cause) {
    return QCoreApplication::translate("ProfileGuard", "订阅返回的不是有效配置（%1）").arg(cause);
}

QCoro::Task<> check(Request& request, QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw InvalidProfileError(
            invalidText(QCoreApplication::translate("ProfileGuard", "无法读取文件")));
    }
    const QByteArray head = file.read(kSniffBytes);
    const bool empty = head.trimmed().isEmpty() && file.atEnd();
    file.close();
    if (empty) {
        throw InvalidProfileError(
            invalidText(QCoreApplication::translate("ProfileGuard", "内容为空")));
    }
    if (looksLikeHtml(head)) {
        throw InvalidProfileError(
            invalidText(QCoreApplication::translate("ProfileGuard", "收到 HTML 页面")));
    }
    auto checking = request.checkProfile(path);
    const ProfileCheckResult result = co_await std::move(checking);
    if (!result.valid) {
        throw InvalidProfileError(invalidText(
            result.message.isEmpty() ? QCoreApplication::translate("ProfileGuard", "无法解析")
                                     : result.message));
    }
    if (result.proxies + result.groups == 0) {
        throw InvalidProfileError(
            invalidText(QCoreApplication::translate("ProfileGuard", "没有代理或代理组")));
    }
}

void rethrowDownloadFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RequestError& e) {
        const auto& response = e.response();
        if (e.kind() == RequestError::Kind::badResponse && response && response->statusCode != 0 &&
            !response->isSuccess()) {
            throw InvalidProfileError(
                invalidText(QStringLiteral("HTTP %1").arg(response->statusCode)));
        }
        throw;
    }
}

QCoro::Task<ProfileURL> downloadChecked(Request& request, ProfileURL profile, QString dir,
                                        Check checkFile) {
    std::optional<ProfileURL> downloaded;
    std::exception_ptr failure;
    try {
        auto download = request.getSubscribe(profile, dir);
        downloaded = co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        rethrowDownloadFailure(failure);
    }
    // The new file has a name of its own: whatever it holds, the profile it would replace is
    // untouched until it has passed the check.
    const QString path = QDir(dir).filePath(downloaded->file);
    try {
        if (checkFile) {
            co_await checkFile(path);
        } else {
            auto checking = check(request, path);
            co_await std::move(checking);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(path);
        std::rethrow_exception(failure);
    }
    co_return *downloaded;
}

}  // namespace ProfileGuard
