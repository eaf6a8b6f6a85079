/*
 * Takes a profile file from download or copy to its final name, with a check in between.
 * downloadChecked() fetches into a staging file and hands it to placeChecked(), which runs the
 * check and then swaps the file in. check() does its cheap local tests first and asks the core
 * last. Failures are kept as exception pointers until the staging file has been deleted, and only
 * then reach the caller.
 */
#include "app/pages/profiles/profile_guard.h"

#include "app/source/profile_files.h"
#include "app/source/request.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace ProfileGuard {

namespace {

// Enough of the start of a file to tell a page from a profile.
constexpr qint64 kSniffBytes = 4096;

// Ignores a byte order mark, surrounding whitespace and letter case. The last test catches pages
// that open with something else, for example a comment followed by <html>, as long as the tag lies
// within the bytes read.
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
    // The end-of-file test matters for long files: 4096 blank bytes at the start do not prove that
    // nothing follows.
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
    // One group without proxies passes, as does one proxy without groups; only a file with neither
    // is refused.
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
        // An error status, not a redirect that went wrong (its own text says where it led).
        if (e.kind() == RequestError::Kind::badResponse && response &&
            (response->statusCode >= 400 ||
             (response->statusCode > 0 && response->statusCode < 200))) {
            throw InvalidProfileError(
                invalidText(QStringLiteral("HTTP %1").arg(response->statusCode)));
        }
        throw;
    }
}

QCoro::Task<> placeChecked(Request& request, QString staging, QString target, Check checkFile) {
    std::exception_ptr failure;
    try {
        if (checkFile) {
            co_await checkFile(staging);
        } else {
            auto checking = check(request, staging);
            co_await std::move(checking);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QString error;
    // Skipped when the check failed, so the target is touched only after a pass. A failed replace
    // is turned into an exception here and shares the cleanup below.
    if (!failure && !ProfileFiles::replace(staging, target, &error)) {
        failure = std::make_exception_ptr(MessageException(
            QCoreApplication::translate("ProfileGuard", "无法保存订阅文件（%1：%2）")
                .arg(QFileInfo(target).fileName(), error)));
    }
    if (failure) {
        QFile::remove(staging);
        std::rethrow_exception(failure);
    }
}

QCoro::Task<SubscriptionDownload> downloadChecked(Request& request, ProfileURL profile, QString dir,
                                                  Check checkFile, QString ownFile) {
    const QString fileName =
        ownFile.isEmpty() ? ProfileFiles::newName(QDateTime::currentDateTime()) : ownFile;
    // The name is joined to `dir` further down, so it is checked before any path is built or any
    // request sent.
    if (!ProfileFiles::isPlainFileName(fileName)) {
        throw InvalidProfileError(
            QCoreApplication::translate("ProfileGuard", "订阅文件名无效: %1").arg(fileName));
    }
    // The download waits under a name of its own: whatever it holds, the profile it is for (and
    // the core running it) keeps its file until the new one has passed the check.
    const QString staging = QDir(dir).filePath(ProfileFiles::stagingName(fileName));
    std::optional<SubscriptionDownload> downloaded;
    std::exception_ptr failure;
    try {
        auto download = request.downloadSubscription(profile, staging, fileName);
        downloaded = co_await std::move(download);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(staging);  // a download that failed after its headers left it complete
        // Does not return, so `downloaded` holds a value from here on.
        rethrowDownloadFailure(failure);
    }
    co_await placeChecked(request, staging, QDir(dir).filePath(fileName), checkFile);
    // The record must name the file's final place and not the staging file it was downloaded to.
    downloaded->profile.file = fileName;
    co_return std::move(*downloaded);
}

}  // namespace ProfileGuard
