/*
 * Turns QtKeychain's signal-driven jobs into coroutines that give a result or throw
 * ProtectedStorageError. Each operation creates a job, fills it in and passes it to runJob, which
 * starts it, waits up to the limit and returns it as an owned object whose error code is then
 * examined.
 */
#include "app/platform/protected_storage_keychain.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>
#include <QObject>

#include <memory>

namespace {

// A plain delete would be too early: the coroutine can resume from inside the job's own finished
// signal.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Runs `job` to its end. The job is owned here; one that outlives `limit` deletes itself when it
// finally finishes.
QCoro::Task<std::unique_ptr<QKeychain::Job, DeleteLater>> runJob(QKeychain::Job* job,
                                                                 std::chrono::milliseconds limit) {
    // A job normally deletes itself after finishing, but its error and text are still read after
    // the wait.
    job->setAutoDelete(false);
    // Without a keyring the job must fail instead of falling back to unencrypted storage.
    job->setInsecureFallback(false);
    // Set up before start(), so that a quick finish is not missed.
    auto finished = qCoro(job, &QKeychain::Job::finished, limit);
    job->start();
    const auto result = co_await std::move(finished);
    // An empty result means the limit passed first. The job is still running and cannot be deleted
    // yet, so its deletion is tied to its own finish.
    if (!result) {
        QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
        throw ProtectedStorageError("the keyring did not answer in time");
    }
    co_return std::unique_ptr<QKeychain::Job, DeleteLater>(job);
}

// The text is copied into the exception, because the job is released while the stack unwinds.
[[noreturn]] void fail(const QKeychain::Job& job) {
    QString text = job.errorString();
    if (text.isEmpty())
        text = QStringLiteral("keyring error %1").arg(static_cast<int>(job.error()));
    throw ProtectedStorageError(text.toStdString());
}

}  // namespace

KeychainProtectedStorage::KeychainProtectedStorage(QString service, std::chrono::milliseconds limit)
    : _service(std::move(service)), _limit(limit) {}

QCoro::Task<std::optional<QString>> KeychainProtectedStorage::read(QString key) {
    auto* job = new QKeychain::ReadPasswordJob(_service);
    job->setKey(key);
    auto done = co_await runJob(job, _limit);
    // No entry is an answer, not a failure: Preferences moves an old plain value only after such
    // an answer.
    if (done->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (done->error() != QKeychain::NoError)
        fail(*done);
    co_return static_cast<QKeychain::ReadPasswordJob*>(done.get())->textData();
}

QCoro::Task<void> KeychainProtectedStorage::write(QString key, QString value) {
    auto* job = new QKeychain::WritePasswordJob(_service);
    job->setKey(key);
    job->setTextData(value);
    auto done = co_await runJob(job, _limit);
    if (done->error() != QKeychain::NoError)
        fail(*done);
}

QCoro::Task<void> KeychainProtectedStorage::remove(QString key) {
    auto* job = new QKeychain::DeletePasswordJob(_service);
    job->setKey(key);
    auto done = co_await runJob(job, _limit);
    // Nothing to delete counts as success, so removing twice is allowed.
    if (done->error() == QKeychain::EntryNotFound)
        co_return;
    if (done->error() != QKeychain::NoError)
        fail(*done);
}

#ifndef _WIN32
// The folder is ignored, since the keyring files its entries by service name.
std::shared_ptr<ProtectedStorage> ProtectedStorage::createDefault(const QString& service,
                                                                  const QString& /*storeDir*/) {
    return std::make_shared<KeychainProtectedStorage>(service);
}
#endif
