// Finds the program behind a connection's client socket, for process rules and for the
// connection listing, and only for them: nothing is looked up while no profile has a process
// rule and nobody reads the connections. The system's lookups block, so they run on one thread
// of their own, started at the first need; what queued up while that thread was busy is
// answered in one pass. Answers are kept briefly (a keep-alive client asks again for every
// request it proxies), and a caller waits no longer than its limit: a late answer leaves the
// connection without a process rather than holding it up.
#pragma once

#include "common/metadata.h"
#include "os/socket_owner.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace clash {

class ConnectionTracker;

struct ProcessResolverOptions {
    std::chrono::milliseconds keep{2000};         // an answer for one socket
    std::chrono::milliseconds keepImage{10'000};  // a process id's executable
    std::size_t maxKept = 4096;                   // answers kept at most, per kind
    // A listing looks up at most this many connections; the rest wait for the next listing.
    std::size_t listingBatch = 512;
    std::chrono::milliseconds listingWait{500};
};

class ProcessResolver {
public:
    using Source = std::function<std::unique_ptr<os::SocketOwners>()>;
    using Answers = std::vector<std::shared_ptr<const ProcessInfo>>;

    // `source` makes the system's lookups on the lookup thread (tests pass their own).
    explicit ProcessResolver(Source source = os::makeSystemSocketOwners,
                             ProcessResolverOptions options = {});
    ProcessResolver(const ProcessResolver&) = delete;
    ProcessResolver& operator=(const ProcessResolver&) = delete;
    ~ProcessResolver();

    // Ends the lookup thread once its current pass is answered; later requests get no answer
    // (their callers wait out their limits). Call while the callers' executors still run.
    void stop();

    // The client socket a connection came from, seen from the client's side; nothing when the
    // inbound did not say what the client is connected to.
    static std::optional<os::SocketQuery> queryFor(const Metadata& md);
    // The record of a socket whose owner is not on this machine or cannot be told.
    static const std::shared_ptr<const ProcessInfo>& notFound();

    // The owners of the queries' sockets, in order: notFound() where there is none, null where
    // no answer came within `limit` (asking again later may get one).
    boost::asio::awaitable<Answers> find(std::vector<os::SocketQuery> queries,
                                         std::chrono::milliseconds limit);

    // Looks up the connections listed without a process (a bounded number of them per call,
    // waiting at most the listing's limit) and records what was found on them.
    boost::asio::awaitable<void> fillListing(ConnectionTracker& tracker);

private:
    struct Request;
    struct Key {
        Network network;
        boost::asio::ip::address localIp, remoteIp;
        std::uint16_t localPort, remotePort;
        bool operator<(const Key& o) const {
            return std::tie(network, localIp, localPort, remoteIp, remotePort) <
                   std::tie(o.network, o.localIp, o.localPort, o.remoteIp, o.remotePort);
        }
    };
    template <class T>
    struct Kept {
        T value;
        std::chrono::steady_clock::time_point until;
    };

    void submit(std::shared_ptr<Request> request);
    void run();
    void answer(std::vector<std::shared_ptr<Request>>& batch);
    std::shared_ptr<const ProcessInfo> imageOf(std::uint32_t pid,
                                               std::chrono::steady_clock::time_point now);

    Source source_;
    ProcessResolverOptions options_;

    std::mutex mutex_;  // queue_, stopping_, thread_
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Request>> queue_;
    bool stopping_ = false;
    std::thread thread_;

    // Only touched on the lookup thread.
    std::unique_ptr<os::SocketOwners> owners_;
    std::map<Key, Kept<std::shared_ptr<const ProcessInfo>>> sockets_;
    std::unordered_map<std::uint32_t, Kept<std::shared_ptr<const ProcessInfo>>> images_;
};

}  // namespace clash
