// What a proxy provider and a rule provider share: where the content comes from (a download or
// a file inside the home directory), the copy of a download kept there, refreshes that replace
// the content only with content that passed the provider's own check, and when the next one is
// due. A broken, truncated or HTML download, or an error status, never replaces what was good:
// the log says why and the last good copy stays, on disk byte for byte and in use.
#pragma once

#include "common/clock.h"
#include "config/provider_settings.h"
#include "engine/engine_api.h"
#include "provider/completion.h"
#include "provider/fetch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace clash {

struct ProviderContext {
    boost::asio::any_io_executor executor;
    std::shared_ptr<const Clock> clock;
    std::function<void(LogLevel, std::string)> log;
    FetchLimits fetch;
};

class Provider : public std::enable_shared_from_this<Provider> {
public:
    // `kind` names it in log lines ("proxy provider"); `file` is the resolved path of its copy.
    Provider(std::string kind, ProviderSource source, std::filesystem::path file,
             ProviderContext context);
    virtual ~Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    const std::string& name() const { return source_.name; }
    const ProviderSource& source() const { return source_; }
    // When the content in use was written (the kept copy's date, or the last refresh).
    std::optional<std::chrono::system_clock::time_point> updatedAt() const;
    bool hasContent() const;

    // At profile load, without the network: takes the kept copy (or the file) when it is usable.
    // A broken copy is logged and left as it is.
    void loadKeptCopy();
    // Downloads (or reads the file again), checks and takes the new content. Calls made while one
    // runs wait for it and share its outcome. Empty on success, else why it failed.
    boost::asio::awaitable<std::string> refresh();
    // Whether the interval has passed since the content was written, or since the last attempt.
    bool refreshDue(std::chrono::steady_clock::time_point now) const;

protected:
    // Reads `text` as the provider's content: empty when it is usable (kept aside for take()),
    // else why not. Runs on the provider's strand, or at load before any refresh.
    virtual std::string check(std::string_view text) = 0;
    // Makes what check() kept aside the content; returns what it holds, for the log ("12
    // proxies").
    virtual std::string take() = 0;
    // Runs once a refresh's content is in use and logged (not for the copy taken at load).
    virtual void afterRefresh() {}
    void log(LogLevel level, const std::string& text) const;
    const ProviderContext& context() const { return context_; }

private:
    boost::asio::awaitable<std::string> runRefresh();
    // The new content's text, or why there is none.
    boost::asio::awaitable<std::pair<std::string, std::string>> obtain();
    void scheduleNext(std::chrono::steady_clock::time_point from);

    std::string kind_;
    ProviderSource source_;
    std::filesystem::path file_;
    ProviderContext context_;
    Completion::Strand strand_;
    std::shared_ptr<Completion> inFlight_;  // on the strand
    std::shared_ptr<std::string> inFlightResult_;

    mutable std::mutex mutex_;  // the fields below
    std::optional<std::chrono::system_clock::time_point> updatedAt_;
    std::optional<std::chrono::steady_clock::time_point> nextRefresh_;
    bool hasContent_ = false;
};

// Whether a download is a web page (a captive portal, a login or error page) rather than the
// content asked for.
bool looksLikeHtml(std::string_view body, std::string_view contentType);

}  // namespace clash
