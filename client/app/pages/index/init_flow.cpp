/*
 * Runs the start-up checks one after another and ends by navigating to the main window, the
 * sign-in screen or the error page. All outside work goes through InitSteps, so the order and the
 * error handling live here alone. Both phases record the current step before starting it; when one
 * throws, the phase logs that step and rethrows, and run() passes the error to handleError(). The
 * download flag and progress are the state shown to the page.
 */
#include "app/pages/index/init_flow.h"

#include "app/exceptions/error_text.h"
#include "app/exceptions/message_exception.h"
#include "app/utils/console.h"

#include <typeinfo>
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace {

// Turns a mangled type name into a readable one where the GNU ABI helper exists. The helper
// allocates its result with malloc, so it is released with free after copying; if it reports
// failure, the raw name is returned.
QString demangle(const char* name) {
#if defined(__GNUG__)
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && readable) {
        QString result = QString::fromUtf8(readable);
        std::free(readable);
        return result;
    }
#endif
    return QString::fromUtf8(name);
}

}  // namespace

// An exception_ptr does not reveal its type, so the error is thrown again and caught by reference,
// where typeid gives the actual derived class. Anything not derived from std::exception is
// reported as "unknown".
QString initErrorType(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        return QStringLiteral("unknown");
    }
}

InitFlow::InitFlow(std::shared_ptr<InitSteps> steps, QObject* parent)
    : QObject(parent), _steps(std::move(steps)) {}

void InitFlow::setDownloading(bool value) {
    if (_downloading != value) {
        _downloading = value;
        emit downloadingChanged();
    }
}

void InitFlow::setProgress(double value) {
    if (_progress != value) {
        _progress = value;
        emit progressChanged();
    }
}

QCoro::Task<void> InitFlow::run() {
    // The page owning this flow changes only after the flow has navigated (navigation takes
    // effect on a later turn of the event loop), so `this` stays valid throughout.
    std::exception_ptr error;
    try {
        co_await firstPhase();
        co_await secondPhase();
    } catch (...) {
        // The error is kept and handled after the block, so both phases share one exit.
        error = std::current_exception();
    }
    if (error) {
        handleError(error);
    }
}

QCoro::Task<void> InitFlow::firstPhase() {
    try {
        consoleLine(QStringLiteral("=== 开始初始化应用 ==="));

        _step = QStringLiteral("检查内核连接");
        consoleLine(QStringLiteral("检查内核连接..."));
        const int status = co_await _steps->hello();
        // Any other status counts as no connection, even another success code such as 204.
        if (status != 200) {
            throw MessageException(tr("无法连接到内核，请尝试重启应用"));
        }

        _step = QStringLiteral("初始化核心配置");
        consoleLine(QStringLiteral("初始化核心配置..."));
        co_await _steps->initCoreConfig();

        _step = QStringLiteral("初始化应用配置");
        consoleLine(QStringLiteral("初始化应用配置..."));
        co_await _steps->initAppConfig();

        _step = QStringLiteral("检查MMDB文件");
        consoleLine(QStringLiteral("检查MMDB文件..."));
        const QString mmdbPath = _steps->homeDir() + QStringLiteral("/Country.mmdb");
        auto verify = _steps->verifyMmdb(mmdbPath);
        // The download runs only when the check of the existing file says no; a good file goes
        // straight on to the core configuration.
        if (!co_await std::move(verify)) {
            _step = QStringLiteral("下载MMDB文件");
            consoleLine(QStringLiteral("下载MMDB文件..."));
            setDownloading(true);
            std::exception_ptr failure;
            try {
                // Arguments are named locals: GCC 12 may destroy temporaries of a co_await
                // expression twice. The page, and so this flow, outlives the download.
                const QString url = _steps->mmdbUrl();
                // With 50 of 200 bytes received the progress becomes 0.25. The cast comes before
                // the division, as integer division would give 0 until the end.
                InitSteps::Progress progress = [this](qint64 received, qint64 total) {
                    // Without a total the fraction is negative and the bar shows no progress.
                    setProgress(double(received) / double(total));
                };
                auto download = _steps->downloadFile(mmdbPath, url, progress);
                co_await std::move(download);
            } catch (...) {
                // Held back so that the download screen is switched off on both outcomes, then
                // rethrown below to end the phase like any other failed step.
                failure = std::current_exception();
            }
            setDownloading(false);
            if (failure) {
                std::rethrow_exception(failure);
            }
        }

        _step = QStringLiteral("异步配置核心");
        consoleLine(QStringLiteral("异步配置核心..."));
        co_await _steps->asyncCoreConfig();

        // Both the user's choice and the core's own state must say TUN is on. The return leaves
        // this phase only; run() goes on with the second one.
        if (_steps->tunIf() && _steps->tunEnable()) {
            consoleLine(QStringLiteral("TUN模式已启用，跳过配置同步"));
            co_return;
        }
        _step = QStringLiteral("同步配置文件");
        consoleLine(QStringLiteral("同步配置文件..."));
        co_await _steps->asyncProfile();
    } catch (...) {
        const auto error = std::current_exception();
        consoleLine(QStringLiteral("初始化过程中发生错误: ") +
                    errorMessage(error, QStringLiteral("未知错误")));
        consoleLine(QStringLiteral("错误堆栈: ") + _step);
        // Rethrown so that run() skips whatever is left. The step name keeps its value, and
        // handleError() prints it again as the trace.
        throw;
    }
}

// Navigation comes last, after the sign-in state has loaded, because the path depends on it and
// the page that owns this flow is replaced once the navigation takes effect.
QCoro::Task<void> InitFlow::secondPhase() {
    try {
        _step = QStringLiteral("最终配置阶段");
        consoleLine(QStringLiteral("最终配置阶段..."));
        co_await _steps->asyncCoreConfig();

        _step = QStringLiteral("启动日志订阅");
        consoleLine(QStringLiteral("启动日志订阅..."));
        _steps->startSubLogs();

        _step = QStringLiteral("加载登录状态");
        consoleLine(QStringLiteral("加载登录状态..."));
        co_await _steps->loadLoginState();

        if (_steps->isLoggedIn()) {
            consoleLine(QStringLiteral("用户已登录，跳转到主界面"));
            _steps->navigate(QStringLiteral("/tab"));
        } else {
            consoleLine(QStringLiteral("用户未登录，跳转到登录页面"));
            _steps->navigate(QStringLiteral("/auth/login"));
        }
    } catch (...) {
        const auto error = std::current_exception();
        consoleLine(QStringLiteral("最终配置阶段发生错误: ") +
                    errorMessage(error, QStringLiteral("未知错误")));
        consoleLine(QStringLiteral("错误堆栈: ") + _step);
        throw;
    }
}

// Expects the step name still to be that of the failed step. The error page is requested first and
// the message is then shown as a snack bar.
void InitFlow::handleError(const std::exception_ptr& error) {
    const QString text = errorMessage(error, QStringLiteral("未知错误"));
    consoleLine(QStringLiteral("=== 初始化失败 ==="));
    consoleLine(QStringLiteral("错误: ") + text);
    consoleLine(QStringLiteral("错误类型: ") + initErrorType(error));
    consoleLine(QStringLiteral("堆栈跟踪: ") + _step);
    _steps->navigate(QStringLiteral("/error"));
    _steps->showSnackBar(text);
}
