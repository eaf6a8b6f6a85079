#include "stats/process_resolver.h"

#include "stats/connection_tracker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace clash {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// IPv4-mapped addresses count as IPv4: the system's tables and the kernel name them so.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

template <class Map>
void dropExpired(Map& kept, SteadyClock::time_point now, std::size_t max) {
    if (kept.size() < max)
        return;
    std::erase_if(kept, [now](const auto& entry) { return entry.second.until <= now; });
    if (kept.size() >= max)
        kept.clear();  // all still fresh: a burst of new sockets, nothing worth keeping
}

}  // namespace

// A channel the lookup thread answers on; the caller's executor resumes the caller. Thread-safe,
// so the lookup thread can send while the caller is still waiting or has given up.
using AnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                  ProcessResolver::Answers)>;

struct ProcessResolver::Request {
    std::vector<os::SocketQuery> queries;
    std::shared_ptr<AnswerChannel> reply;
};

ProcessResolver::ProcessResolver(Source source, ProcessResolverOptions options)
    : source_(std::move(source)), options_(options) {}

ProcessResolver::~ProcessResolver() {
    stop();
}

void ProcessResolver::stop() {
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        worker = std::move(thread_);
    }
    wake_.notify_all();
    if (worker.joinable())
        worker.join();
}

std::optional<os::SocketQuery> ProcessResolver::queryFor(const Metadata& md) {
    if (md.inboundPort == 0 || md.sourcePort == 0)
        return std::nullopt;
    os::SocketQuery q;
    q.network = md.network;
    q.localIp = plain(md.sourceIp);
    q.localPort = md.sourcePort;
    q.remoteIp = plain(md.inboundIp);
    q.remotePort = md.inboundPort;
    return q;
}

const std::shared_ptr<const ProcessInfo>& ProcessResolver::notFound() {
    static const auto none = std::make_shared<const ProcessInfo>();
    return none;
}

asio::awaitable<ProcessResolver::Answers> ProcessResolver::find(
    std::vector<os::SocketQuery> queries, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    const std::size_t count = queries.size();
    if (count == 0)
        co_return Answers{};
    auto ex = co_await asio::this_coro::executor;
    auto reply = std::make_shared<AnswerChannel>(ex, 1);
    submit(std::make_shared<Request>(Request{std::move(queries), reply}));
    asio::steady_timer timer(ex, limit);
    auto result = co_await (reply->async_receive(kTuple) || timer.async_wait(kTuple));
    if (result.index() == 0) {
        auto [ec, answers] = std::get<0>(std::move(result));
        if (!ec && answers.size() == count)
            co_return std::move(answers);
    }
    co_return Answers(count);
}

asio::awaitable<void> ProcessResolver::fillListing(ConnectionTracker& tracker) {
    const auto pending = tracker.withoutProcess(options_.listingBatch);
    std::vector<os::SocketQuery> queries;
    std::vector<TrackedConnection*> asked;
    for (const auto& c : pending) {
        if (auto q = queryFor(c->metadata())) {
            queries.push_back(*q);
            asked.push_back(c.get());
        } else {
            c->setProcess(notFound());
        }
    }
    if (queries.empty())
        co_return;
    const Answers answers = co_await find(std::move(queries), options_.listingWait);
    // `pending` keeps every asked connection alive until here, listed or not.
    for (std::size_t i = 0; i < asked.size(); ++i)
        if (answers[i])
            asked[i]->setProcess(answers[i]);
}

void ProcessResolver::submit(std::shared_ptr<Request> request) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(request));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void ProcessResolver::run() {
    for (;;) {
        std::vector<std::shared_ptr<Request>> batch;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            batch.assign(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
            queue_.clear();
        }
        answer(batch);
    }
}

void ProcessResolver::answer(std::vector<std::shared_ptr<Request>>& batch) {
    if (!owners_)
        owners_ = source_ ? source_() : nullptr;
    const auto now = SteadyClock::now();
    dropExpired(sockets_, now, options_.maxKept);
    dropExpired(images_, now, options_.maxKept);

    // What is not kept is asked of the system in one go.
    std::vector<Answers> answers(batch.size());
    std::vector<os::SocketQuery> asked;
    std::vector<std::pair<std::size_t, std::size_t>> askedFor;  // (request, query)
    for (std::size_t r = 0; r < batch.size(); ++r) {
        const auto& queries = batch[r]->queries;
        answers[r].resize(queries.size());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const os::SocketQuery& query = queries[q];
            const Key key{query.network, query.localIp, query.remoteIp, query.localPort,
                          query.remotePort};
            if (auto it = sockets_.find(key); it != sockets_.end() && it->second.until > now) {
                answers[r][q] = it->second.value;
                continue;
            }
            asked.push_back(query);
            askedFor.emplace_back(r, q);
        }
    }
    if (!asked.empty()) {
        const std::vector<std::uint32_t> pids =
            owners_ ? owners_->owners(asked) : std::vector<std::uint32_t>(asked.size(), 0);
        const auto done = SteadyClock::now();
        for (std::size_t i = 0; i < asked.size(); ++i) {
            auto found = i < pids.size() && pids[i] != 0 ? imageOf(pids[i], done) : notFound();
            const os::SocketQuery& query = asked[i];
            sockets_[Key{query.network, query.localIp, query.remoteIp, query.localPort,
                         query.remotePort}] = {found, done + options_.keep};
            answers[askedFor[i].first][askedFor[i].second] = std::move(found);
        }
    }
    for (std::size_t r = 0; r < batch.size(); ++r)
        batch[r]->reply->try_send(boost::system::error_code{}, std::move(answers[r]));
}

std::shared_ptr<const ProcessInfo> ProcessResolver::imageOf(std::uint32_t pid,
                                                            SteadyClock::time_point now) {
    if (auto it = images_.find(pid); it != images_.end() && it->second.until > now)
        return it->second.value;
    ProcessInfo info = owners_->image(pid);
    auto image = info.path.empty() && info.name.empty()
                     ? notFound()
                     : std::make_shared<const ProcessInfo>(std::move(info));
    images_[pid] = {image, now + options_.keepImage};
    return image;
}

}  // namespace clash
