// The resolver between the engine and the system's lookups, over a scripted lookup: answers in
// order, kept briefly, images read once per process, nothing done until something asks, late
// answers given up on, and the listing filled in.
#include "stats/process_resolver.h"
#include "stats/connection_tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

using namespace clash;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// What the scripted lookup was asked, and a gate that holds its answers back while closed.
struct Script {
    // Guards the fields below, since lookups are answered while the test waits on its own
    // io_context.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    std::map<std::uint16_t, std::uint32_t> pidByPort;  // the client's port -> process id
    int sources = 0;                                   // lookups made
    // Counts the owners() calls, while queries adds up the sockets in them; together they show
    // whether requests were joined into one pass.
    int batches = 0;
    std::size_t queries = 0;
    int images = 0;

    // The flag changes under the mutex so that a lookup between its check and its wait can't miss
    // the change. The notification comes after the unlock, so a woken lookup does not have to wait
    // for the mutex again.
    void setOpen(bool value) {
        {
            std::lock_guard lock(mutex);
            open = value;
        }
        opened.notify_all();
    }
};

class ScriptedOwners final : public os::SocketOwners {
public:
    explicit ScriptedOwners(std::shared_ptr<Script> s) : script_(std::move(s)) {}
    std::vector<std::uint32_t> owners(std::span<const os::SocketQuery> queries) override {
        std::unique_lock lock(script_->mutex);
        // The wait gives up the mutex while the gate is closed, so setOpen() can get in. Counting
        // starts after it, so a held batch is not counted until it is let through.
        script_->opened.wait(lock, [this] { return script_->open; });
        ++script_->batches;
        script_->queries += queries.size();
        std::vector<std::uint32_t> pids;
        // The result has one process id per query, in the same order, with 0 for a port that has
        // no owner.
        for (const auto& q : queries) {
            auto it = script_->pidByPort.find(q.localPort);
            pids.push_back(it == script_->pidByPort.end() ? 0 : it->second);
        }
        return pids;
    }
    // Does not wait at the gate. The path and name are made from the id, so 7 gives /opt/app7/prog
    // and prog7, and a test can tell whose image it got.
    ProcessInfo image(std::uint32_t pid) override {
        std::lock_guard lock(script_->mutex);
        ++script_->images;
        return {"/opt/app" + std::to_string(pid) + "/prog", "prog" + std::to_string(pid)};
    }

private:
    std::shared_ptr<Script> script_;
};

// Queries differ only in the client's port, which is also what the script looks owners up by.
os::SocketQuery from(std::uint16_t clientPort) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    return {Network::Tcp, loopback, clientPort, loopback, 7890};
}

class ProcessResolverTest : public ::testing::Test {
protected:
    std::unique_ptr<ProcessResolver> make(ProcessResolverOptions options = {}) {
        // The factory counts its calls, which shows when the resolver first creates its lookup. It
        // holds its own reference to the script, as does each lookup it makes.
        return std::make_unique<ProcessResolver>(
            [s = script_] {
                {
                    std::lock_guard lock(s->mutex);
                    ++s->sources;
                }
                return std::make_unique<ScriptedOwners>(s);
            },
            options);
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
        // After run() has used up its work the context is stopped, and without restart() a second
        // call in the same test would return at once. get() also passes on an exception from the
        // coroutine.
        io_.restart();
        io_.run();
        return f.get();
    }

    // The default limit is long so that ordinary tests do not depend on timing; tests about late
    // answers pass a short one.
    ProcessResolver::Answers find(ProcessResolver& r, std::vector<os::SocketQuery> queries,
                                  std::chrono::milliseconds limit = 10s) {
        return run(r.find(std::move(queries), limit));
    }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    asio::io_context io_;
};

TEST_F(ProcessResolverTest, AnswersInOrderWithTheImageOrNotFound) {
    script_->pidByPort = {{1001, 7}, {1003, 9}};
    auto r = make();
    const auto answers = find(*r, {from(1001), from(1002), from(1003)});
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[0] && answers[2]);
    EXPECT_EQ(answers[0]->path, "/opt/app7/prog");
    EXPECT_EQ(answers[0]->name, "prog7");
    // Port 1002 has no owner, and that is an answer in itself, notFound(), kept at its place
    // between the two hits.
    EXPECT_EQ(answers[1], ProcessResolver::notFound());
    EXPECT_EQ(answers[2]->name, "prog9");
    EXPECT_EQ(script_->batches, 1) << "one pass for the whole request";
}

TEST_F(ProcessResolverTest, NothingIsLookedUpUntilAsked) {
    auto r = make();
    EXPECT_EQ(script_->sources, 0);
    // An empty request must not even create the lookup; the first real query does, although port 1
    // has no owner.
    EXPECT_TRUE(find(*r, {}).empty());
    EXPECT_EQ(script_->sources, 0) << "an empty request asks nothing";
    find(*r, {from(1)});
    EXPECT_EQ(script_->sources, 1);
}

TEST_F(ProcessResolverTest, AnswersAreKeptBrieflyAndImagesOncePerProcess) {
    script_->pidByPort = {{2001, 5}, {2002, 5}};
    {
        auto r = make();
        find(*r, {from(2001)});
        // 2001 is still known, so only 2002 is looked up, which makes two queries in all. Both
        // belong to process 5, whose image was read by the first call.
        find(*r, {from(2001), from(2002)});
        EXPECT_EQ(script_->queries, 2u) << "the first socket's answer was kept";
        EXPECT_EQ(script_->images, 1) << "two sockets of one process";
    }
    script_->queries = 0;
    ProcessResolverOptions nothingKept;
    // With nothing kept, asking twice for the same socket costs two queries. The first resolver is
    // already gone when the count is set back.
    nothingKept.keep = 0ms;
    nothingKept.keepImage = 0ms;
    auto r = make(nothingKept);
    find(*r, {from(2001)});
    find(*r, {from(2001)});
    EXPECT_EQ(script_->queries, 2u);
}

TEST_F(ProcessResolverTest, ALateAnswerIsGivenUpOnAndKeptForTheNextAsker) {
    script_->pidByPort = {{3001, 11}};
    auto r = make();
    script_->setOpen(false);
    // The gate is closed, so the 50 ms run out first. Each query still gets its place in the
    // result, but empty: not known yet is different from notFound().
    const auto late = find(*r, {from(3001), from(3002)}, 50ms);
    ASSERT_EQ(late.size(), 2u);
    EXPECT_FALSE(late[0]);
    EXPECT_FALSE(late[1]);
    script_->setOpen(true);
    const auto now = find(*r, {from(3001)});
    ASSERT_TRUE(now[0]);
    EXPECT_EQ(now[0]->name, "prog11");
}

TEST_F(ProcessResolverTest, AStoppedResolverAnswersNoOne) {
    script_->pidByPort = {{5001, 2}};
    auto r = make();
    ASSERT_TRUE(find(*r, {from(5001)})[0]);
    r->stop();
    // A port not asked before, so an answer kept from the first request can't stand in for a new
    // lookup. The short limit bounds the wait if nothing answers.
    EXPECT_FALSE(find(*r, {from(5002)}, 50ms)[0]);
}

TEST_F(ProcessResolverTest, AListingFillsInConnectionsWithoutAProcess) {
    script_->pidByPort = {{4001, 3}};
    auto r = make();
    ConnectionTracker tracker;
    // Opens a connection with no process set. The handles stay in named variables, so all three
    // connections are still held when the snapshot is taken.
    auto listed = [&](std::uint16_t port, std::uint16_t inboundPort) {
        ConnectionInfo info;
        info.id = "c" + std::to_string(port);
        info.metadata.sourceIp = asio::ip::make_address("127.0.0.1");
        info.metadata.sourcePort = port;
        info.metadata.inboundIp = info.metadata.sourceIp;
        info.metadata.inboundPort = inboundPort;
        return TrackedHandle(tracker, tracker.open(std::move(info)));
    };
    auto known = listed(4001, 7890);
    auto unknown = listed(4002, 7890);
    auto noInbound = listed(4003, 0);  // the inbound did not say what the client reached
    // Of the three, 4001 has an owner, 4002 has none, and 4003 lacks the inbound port needed to
    // form a query. The last is marked notFound() without being asked, hence two queries and not
    // three.
    run(r->fillListing(tracker));
    const auto snapshot = tracker.snapshot();
    ASSERT_EQ(snapshot.connections.size(), 3u);
    ASSERT_TRUE(snapshot.connections[0].metadata.process);
    EXPECT_EQ(snapshot.connections[0].metadata.process->path, "/opt/app3/prog");
    EXPECT_EQ(snapshot.connections[1].metadata.process, ProcessResolver::notFound());
    EXPECT_EQ(snapshot.connections[2].metadata.process, ProcessResolver::notFound());
    EXPECT_EQ(script_->queries, 2u);

    // Every connection is known now: the next listing asks nothing.
    run(r->fillListing(tracker));
    EXPECT_EQ(script_->queries, 2u);
    // notFound() counts as a known process here, or the two connections without an owner would be
    // asked about at each listing.
    EXPECT_TRUE(tracker.withoutProcess(10).empty());
}

}  // namespace
