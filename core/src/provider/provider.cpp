/*
 * Takes content along one path: get the text, let the derived class check it, write a download to
 * disk, then let the derived class put it in use. loadKeptCopy() does this at load from the file
 * alone, and refresh() does it on the strand, where overlapping calls join the run in progress.
 * The in-flight pair needs no lock because it is touched only on the strand, while mutex_ guards
 * the state other threads may ask for. Both routes end by settling when the next refresh is due;
 * starting it is left to whoever polls refreshDue().
 */
#include "provider/provider.h"

#include "config/bounded_file.h"
#include "config/config_error.h"
#include "os/atomic_file.h"
#include "os/utf8_path.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace clash {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

// A provider that has nothing yet tries again this soon, however long its interval.
constexpr std::chrono::seconds kRetryWithoutContent{60};

// Lowers only `text`, so `prefix` must be given in lower case: "<HTML" matches the prefix "<html",
// but a prefix "<HTML" would match nothing.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

}  // namespace

// The declared type settles it first, then the start of the body, so a page sent as text/plain
// that begins with "\n<!DOCTYPE HTML" is still recognised.
bool looksLikeHtml(std::string_view body, std::string_view contentType) {
    if (startsWithNoCase(contentType, "text/html") ||
        startsWithNoCase(contentType, "application/xhtml"))
        return true;
    // A UTF-8 byte order mark is not among the blanks skipped below and would hide the tag behind
    // it.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        body.remove_prefix(3);
    const auto first = body.find_first_not_of(" \t\r\n");
    // An empty or blank body is no web page; whether it is usable is for check() to say.
    if (first == std::string_view::npos)
        return false;
    body.remove_prefix(first);
    return startsWithNoCase(body, "<!doctype html") || startsWithNoCase(body, "<html") ||
           startsWithNoCase(body, "<head") || startsWithNoCase(body, "<body");
}

// strand_ reads the member context_, not the parameter, which has been moved from by then; this
// relies on context_ being declared before strand_.
Provider::Provider(std::string kind, ProviderSource source, fs::path file, ProviderContext context)
    : kind_(std::move(kind)),
      source_(std::move(source)),
      file_(std::move(file)),
      context_(std::move(context)),
      strand_(boost::asio::make_strand(context_.executor)) {}

std::optional<std::chrono::system_clock::time_point> Provider::updatedAt() const {
    std::lock_guard lock(mutex_);
    return updatedAt_;
}

bool Provider::hasContent() const {
    std::lock_guard lock(mutex_);
    return hasContent_;
}

void Provider::log(LogLevel level, const std::string& text) const {
    if (context_.log)
        context_.log(level, kind_ + " '" + source_.name + "': " + text);
}

void Provider::loadKeptCopy() {
    const auto now = context_.clock->steadyNow();
    std::error_code ec;
    const bool exists = fs::is_regular_file(file_, ec);
    std::string why;
    std::optional<std::chrono::system_clock::time_point> written;
    if (!exists) {
        if (source_.vehicle == ProviderVehicle::File)
            why = "the file " + os::utf8Path(file_) + " does not exist";
    } else {
        try {
            why = check(readBoundedFile(file_, context_.fetch.maxBytes));
        } catch (const ConfigError& e) {
            why = e.what();
        }
        // The file's date stands in for the last refresh, so the interval goes on counting across
        // restarts.
        const auto stamp = fs::last_write_time(file_, ec);
        if (!ec)
            written = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(stamp));
    }
    if (exists && why.empty()) {
        const std::string what = take();
        {
            std::lock_guard lock(mutex_);
            hasContent_ = true;
            // When the date cannot be read, the copy counts as written now and gets a full
            // interval.
            updatedAt_ = written.value_or(context_.clock->systemNow());
        }
        log(LogLevel::Info, what + " from " + os::utf8Path(file_.filename()));
    } else if (!why.empty()) {
        log(LogLevel::Warning,
            (source_.vehicle == ProviderVehicle::Http
                 ? "the kept copy is unusable (" + why + "), it is downloaded again"
                 : why));
    }

    std::lock_guard lock(mutex_);
    if (!hasContent_ && source_.vehicle == ProviderVehicle::Http) {
        nextRefresh_ = now;  // the first download
    } else if (source_.interval.count() > 0) {
        // With an interval of 3600 s, a copy written 1000 s ago is due in 2600 s and one written
        // two hours ago is due at once. The clamp also turns a date in the future into age zero,
        // so the wait never exceeds one interval.
        auto age = std::chrono::duration_cast<steady_clock::duration>(
            context_.clock->systemNow() - updatedAt_.value_or(context_.clock->systemNow()));
        age = std::clamp<steady_clock::duration>(age, steady_clock::duration::zero(),
                                                 source_.interval);
        nextRefresh_ = now + (source_.interval - age);
    }
}

// An unset nextRefresh_ means nothing is due: there is no interval, or a refresh is running.
bool Provider::refreshDue(steady_clock::time_point now) const {
    std::lock_guard lock(mutex_);
    return nextRefresh_ && now >= *nextRefresh_;
}

// Without content, an interval of 3600 s is cut to 60 s, while one of 30 s stays 30 s. An interval
// of zero leaves nothing scheduled.
void Provider::scheduleNext(steady_clock::time_point from) {
    std::lock_guard lock(mutex_);
    if (source_.interval.count() <= 0)
        nextRefresh_.reset();
    else if (!hasContent_)
        nextRefresh_ =
            from + std::min<steady_clock::duration>(source_.interval, kRetryWithoutContent);
    else
        nextRefresh_ = from + source_.interval;
}

boost::asio::awaitable<std::string> Provider::refresh() {
    // A named object, not a temporary of the co_await expression: GCC 12 destroys some of those
    // twice, and this one holds the provider.
    auto run = [self = shared_from_this()]() -> boost::asio::awaitable<std::string> {
        co_return co_await self->runRefresh();
    };
    co_return co_await boost::asio::co_spawn(strand_, std::move(run), boost::asio::use_awaitable);
}

// The second string decides: when it is empty the first is the text, even if that is empty too.
boost::asio::awaitable<std::pair<std::string, std::string>> Provider::obtain() {
    if (source_.vehicle == ProviderVehicle::File) {
        try {
            co_return std::pair{readBoundedFile(file_, context_.fetch.maxBytes), std::string()};
        } catch (const ConfigError& e) {
            co_return std::pair{std::string(), std::string(e.what())};
        }
    }
    // The strand is free while this is suspended, which is how a second refresh() gets in and
    // finds inFlight_ set.
    Fetched f = co_await fetchUrl(source_.url, context_.fetch);
    if (!f.error.empty())
        co_return std::pair{std::string(), std::move(f.error)};
    if (looksLikeHtml(f.body, f.contentType))
        co_return std::pair{std::string(),
                            std::string("the download is a web page, not the provider's content")};
    co_return std::pair{std::move(f.body), std::string()};
}

boost::asio::awaitable<std::string> Provider::runRefresh() {
    if (inFlight_) {
        // Another caller's refresh is under way: its outcome is this one's too.
        const auto waiting = inFlight_;
        // Local copies are needed because the finishing run resets both members before it wakes
        // the waiters.
        const auto result = inFlightResult_;
        co_await waiting->wait();
        co_return *result;
    }
    // Set before the first suspension, so no other caller can slip in and start a second run.
    inFlight_ = std::make_shared<Completion>(strand_);
    inFlightResult_ = std::make_shared<std::string>();
    {
        std::lock_guard lock(mutex_);
        nextRefresh_.reset();  // no second start from the timer while this runs
    }

    auto [text, why] = co_await obtain();
    if (why.empty())
        why = check(text);
    if (why.empty()) {
        // Only text that passed check() reaches the disk, and a provider reading its own file
        // never writes it. A failed write is just logged: the refresh still succeeds with the
        // content in memory.
        if (source_.vehicle == ProviderVehicle::Http) {
            std::string error;
            if (!os::replaceFile(file_, text, error))
                log(LogLevel::Warning, "the new content is used but could not be kept: " + error);
        }
        const std::string what = take();
        {
            std::lock_guard lock(mutex_);
            hasContent_ = true;
            updatedAt_ = context_.clock->systemNow();
        }
        log(LogLevel::Info, "updated, " + what);
        afterRefresh();
    } else if (hasContent()) {
        log(LogLevel::Warning, "refresh failed, the last good copy stays in use: " + why);
    } else {
        log(LogLevel::Warning, "refresh failed, nothing to use yet: " + why);
    }
    // Counted from the end of the attempt, failed or not; it also restores the due time cleared at
    // the start.
    scheduleNext(context_.clock->steadyNow());

    *inFlightResult_ = why;
    // The order matters: the result is stored, the members are cleared, and only then are the
    // waiters woken, so a caller arriving afterwards starts a new run.
    const auto finished = std::move(inFlight_);
    inFlight_.reset();
    inFlightResult_.reset();
    finished->finish();
    co_return why;
}

}  // namespace clash
