// Linux: the socket's inode and owning user from sock_diag (one exact lookup per socket), then
// the process that holds that inode among its descriptors under /proc. The inode-to-process
// map of the last walk is kept, and the processes found lately are searched first: a browser
// opens connection after connection, and its own descriptors are a short list to read.
#include "os/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace clash::os {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bounds of one walk of /proc: a machine with more processes or descriptors than this gets a
// partial answer (the connection then shows no process) rather than a stalled lookup.
constexpr std::size_t kMaxProcesses = 16384;
constexpr std::size_t kMaxDescriptors = 1 << 20;
constexpr auto kWalkTime = std::chrono::milliseconds(250);
constexpr std::size_t kRecentPids = 16;
// The kept map is dropped and built anew once this large: it only ever saves a walk.
constexpr std::size_t kMaxKnownInodes = 1 << 18;

struct SocketId {
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
};

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

class Dir {
public:
    explicit Dir(DIR* d) : dir_(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir_)
            ::closedir(dir_);
    }
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

template <class T>
bool parseNumber(std::string_view text, T& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// The address in the kernel's form for a family: IPv4 in the first word, IPv4-mapped IPv6 when
// an IPv4 address is asked of an IPv6 socket.
void putAddress(__be32 (&out)[4], const boost::asio::ip::address& ip, int family) {
    std::memset(out, 0, sizeof out);
    if (family == AF_INET) {
        const auto b = ip.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
        return;
    }
    const auto b =
        ip.is_v4()
            ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ip.to_v4()).to_bytes()
            : ip.to_v6().to_bytes();
    std::memcpy(out, b.data(), b.size());
}

class LinuxSocketOwners final : public SocketOwners {
public:
    std::vector<std::uint32_t> owners(std::span<const SocketQuery> queries) override {
        std::vector<std::uint32_t> pids(queries.size(), 0);
        std::vector<std::optional<SocketId>> ids(queries.size());
        std::unordered_set<std::uint64_t> missing;
        std::unordered_set<std::uint32_t> uids;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            ids[i] = find(queries[i]);
            if (ids[i] && !known_.contains(ids[i]->inode)) {
                missing.insert(ids[i]->inode);
                uids.insert(ids[i]->uid);
            }
        }
        if (!missing.empty())
            searchRecent(missing);
        if (!missing.empty())
            walk(missing, uids);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (!ids[i])
                continue;
            if (auto it = known_.find(ids[i]->inode); it != known_.end()) {
                pids[i] = it->second;
                remember(it->second);
            }
        }
        return pids;
    }

    ProcessInfo image(std::uint32_t pid) override {
        ProcessInfo info;
        const std::string base = "/proc/" + std::to_string(pid);
        char buf[4096];
        const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
            std::string_view path(buf, static_cast<std::size_t>(n));
            // A program whose file was replaced while it ran (an upgrade) is still that program.
            constexpr std::string_view kDeleted = " (deleted)";
            if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
                path.remove_suffix(kDeleted.size());
            info.path = std::string(path);
            info.name = std::string(fileNameOf(path));
            return info;
        }
        // Another user's program: its executable stays hidden, its short name does not.
        Fd comm(::open((base + "/comm").c_str(), O_RDONLY | O_CLOEXEC));
        if (comm.get() < 0)
            return info;
        const ssize_t m = ::read(comm.get(), buf, 64);
        if (m > 0) {
            std::string_view name(buf, static_cast<std::size_t>(m));
            while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
                name.remove_suffix(1);
            info.name = std::string(name);
        }
        return info;
    }

private:
    // Opens the netlink socket when needed; false when the kernel offers no socket diagnostics.
    bool ensureSocket() {
        if (netlink_.get() >= 0)
            return true;
        netlink_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (netlink_.get() < 0)
            return false;
        // A reply the kernel never sends must not hold the lookup.
        timeval limit{0, 200'000};
        ::setsockopt(netlink_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }

    // One exact lookup: the socket with source `src` and destination `dst` in the kernel's
    // sense for this protocol. Nothing when there is none (or the kernel did not answer).
    std::optional<SocketId> ask(int family, int protocol, const boost::asio::ip::address& src,
                                std::uint16_t sport, const boost::asio::ip::address& dst,
                                std::uint16_t dport) {
        if (!ensureSocket())
            return std::nullopt;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        message.header.nlmsg_len = sizeof message;
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = NLM_F_REQUEST;
        message.header.nlmsg_seq = ++sequence_;
        message.request.sdiag_family = static_cast<__u8>(family);
        message.request.sdiag_protocol = static_cast<__u8>(protocol);
        message.request.idiag_states = ~0u;
        message.request.id.idiag_sport = htons(sport);
        message.request.id.idiag_dport = htons(dport);
        putAddress(message.request.id.idiag_src, src, family);
        putAddress(message.request.id.idiag_dst, dst, family);
        message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(netlink_.get(), &message, sizeof message, 0,
                     reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
            netlink_.reset();
            return std::nullopt;
        }
        alignas(nlmsghdr) char reply[8192];
        // Replies to earlier queries that timed out may still be queued: skip them.
        for (int tries = 0; tries < 8; ++tries) {
            const ssize_t n = ::recv(netlink_.get(), reply, sizeof reply, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                netlink_.reset();  // timed out or broken: a fresh socket next time
                return std::nullopt;
            }
            auto len = static_cast<std::size_t>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_seq != sequence_)
                    continue;
                if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                    if (d->idiag_inode == 0)
                        return std::nullopt;  // a socket in TIME-WAIT belongs to nobody
                    return SocketId{d->idiag_inode, d->idiag_uid};
                }
                return std::nullopt;  // NLMSG_ERROR: no such socket
            }
        }
        return std::nullopt;
    }

    std::optional<SocketId> find(const SocketQuery& q) {
        if (q.localIp.is_unspecified() && q.localPort == 0)
            return std::nullopt;
        const int protocol = q.network == Network::Tcp ? IPPROTO_TCP : IPPROTO_UDP;
        // An IPv4 client may hold an IPv6 socket that speaks IPv4 (a dual-stack socket).
        const int families[2] = {q.localIp.is_v4() ? AF_INET : AF_INET6, AF_INET6};
        const int familyCount = q.localIp.is_v4() ? 2 : 1;
        for (int f = 0; f < familyCount; ++f) {
            if (q.remoteIp.is_v4() != q.localIp.is_v4() && families[f] == AF_INET)
                continue;
            std::optional<SocketId> id;
            if (protocol == IPPROTO_TCP) {
                // TCP names the socket by its own end first.
                id = ask(families[f], protocol, q.localIp, q.localPort, q.remoteIp, q.remotePort);
            } else {
                // UDP names the receiving end second: the socket bound to `dst`, which an
                // unconnected client socket is too.
                id = ask(families[f], protocol, q.remoteIp, q.remotePort, q.localIp, q.localPort);
                if (!id)
                    id = ask(families[f], protocol, q.localIp, q.localPort, q.remoteIp,
                             q.remotePort);
            }
            if (id)
                return id;
        }
        return std::nullopt;
    }

    // Reads the socket descriptors of one process into known_ until nothing is missing; false
    // when the process cannot be read. Counts descriptors against `budget`.
    bool readDescriptors(int procFd, std::uint32_t pid, std::unordered_set<std::uint64_t>& missing,
                         std::size_t& budget) {
        const std::string fdPath = std::to_string(pid) + "/fd";
        const int dirFd = ::openat(procFd, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return false;
        Dir dir(::fdopendir(dirFd));
        if (!dir.get()) {
            ::close(dirFd);
            return false;
        }
        char link[64];
        constexpr std::string_view kSocket = "socket:[";
        while (const dirent* e = ::readdir(dir.get())) {
            if (e->d_name[0] == '.')
                continue;
            if (budget == 0 || missing.empty())
                break;
            --budget;
            const ssize_t n = ::readlinkat(::dirfd(dir.get()), e->d_name, link, sizeof link);
            if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link)
                continue;
            std::string_view target(link, static_cast<std::size_t>(n));
            if (!target.starts_with(kSocket) || !target.ends_with(']'))
                continue;
            std::uint64_t inode = 0;
            if (!parseNumber(target.substr(kSocket.size(), target.size() - kSocket.size() - 1),
                             inode))
                continue;
            known_[inode] = pid;
            missing.erase(inode);
        }
        return true;
    }

    void searchRecent(std::unordered_set<std::uint64_t>& missing) {
        Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (proc.get() < 0)
            return;
        std::size_t budget = kMaxDescriptors;
        for (std::size_t i = 0; i < recent_.size() && !missing.empty();) {
            if (readDescriptors(proc.get(), recent_[i], missing, budget))
                ++i;
            else
                recent_.erase(recent_.begin() + static_cast<std::ptrdiff_t>(i));  // gone
        }
    }

    // Walks the processes of the sockets' users until every missing inode is found or a bound
    // is reached.
    void walk(std::unordered_set<std::uint64_t>& missing,
              const std::unordered_set<std::uint32_t>& uids) {
        if (known_.size() > kMaxKnownInodes)
            known_.clear();
        const int procFd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procFd < 0)
            return;
        Dir proc(::fdopendir(procFd));
        if (!proc.get()) {
            ::close(procFd);
            return;
        }
        const auto deadline = SteadyClock::now() + kWalkTime;
        std::size_t budget = kMaxDescriptors;
        std::size_t processes = 0;
        while (const dirent* e = ::readdir(proc.get())) {
            if (missing.empty() || budget == 0 || ++processes > kMaxProcesses ||
                SteadyClock::now() > deadline)
                break;
            std::uint32_t pid = 0;
            if (!parseNumber(std::string_view(e->d_name), pid))
                continue;
            struct stat st {};
            if (::fstatat(procFd, e->d_name, &st, 0) != 0 || !uids.contains(st.st_uid))
                continue;
            readDescriptors(procFd, pid, missing, budget);
        }
    }

    void remember(std::uint32_t pid) {
        auto it = std::find(recent_.begin(), recent_.end(), pid);
        if (it != recent_.end())
            recent_.erase(it);
        recent_.insert(recent_.begin(), pid);
        if (recent_.size() > kRecentPids)
            recent_.pop_back();
    }

    Fd netlink_;
    std::uint32_t sequence_ = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> known_;  // socket inode -> process id
    std::vector<std::uint32_t> recent_;                       // most recently found first
};

}  // namespace

std::unique_ptr<SocketOwners> makeSystemSocketOwners() {
    return std::make_unique<LinuxSocketOwners>();
}

}  // namespace clash::os
