/*
 * Builds route netlink requests in memory, sends them to the kernel and reads its answers. A
 * `Message` grows as attributes are added, and `request` passes its bytes to `requestBytes`, which
 * waits for the acknowledgement. Both listings go through `dump`, which gives each received
 * datagram to `walk`, and `walk` hands single messages to a callback that fills the caller's
 * vector. Routes come back as ready delete requests in the form `requestBytes` takes. No socket is
 * shared: each exchange opens its own and closes it afterwards.
 */
#include "os/netlink_linux.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace clash::os::netlink {

namespace {

// Rounds up to the 4-byte boundary netlink keeps between attributes: 5 becomes 8 & ~3 = 8, and 8
// becomes 11 & ~3 = 8.
std::size_t align(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

class Socket {
public:
    Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ >= 0) {
            timeval t{2, 0};  // the kernel answers at once; this only bounds a broken system
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        }
    }
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Walks the messages of one reply datagram; `each` returns false to stop. A false return value:
// the reply ended (NLMSG_DONE) or reported an error (`err` set).
template <class F>
bool walk(const std::uint8_t* data, std::size_t n, int& err, bool& done, F&& each) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE) {
            done = true;
            return false;
        }
        // An acknowledgement is also an NLMSG_ERROR message, with error 0, so success and failure
        // both end here. The kernel sends the errno negated: -17 gives `err` 17.
        if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            err = -e->error;
            done = true;
            return false;
        }
        each(h);
    }
    return true;
}

// Sends a dump request and hands every message of the answer to `each`.
template <class F>
bool dump(std::uint16_t type, int family, F&& each) {
    Socket s;
    if (s.fd() < 0)
        return false;
    // Rule dumps use this struct too: `fib_rule_hdr` has the size of `rtmsg` and also starts with
    // the family, the one field set here.
    struct {
        nlmsghdr h;
        rtmsg r;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.r.rtm_family = static_cast<unsigned char>(family);
    if (::send(s.fd(), &req, sizeof req, 0) < 0)
        return false;
    std::vector<std::uint8_t> buf(32768);
    // A dump may span several datagrams, so reading goes on until the end marker or an error. On a
    // timeout this returns false even though `each` may already have run for earlier messages.
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        int err = 0;
        bool done = false;
        walk(buf.data(), static_cast<std::size_t>(n), err, done, each);
        if (done)
            return err == 0;
    }
}

}  // namespace

Message::Message(std::uint16_t type, std::uint16_t flags, const void* fixed,
                 std::size_t fixedSize) {
    // The resize fills with zeros, which also clears the sequence number, port id and padding. A
    // 12-byte fixed part gives 16 + 12 = 28 bytes.
    bytes_.resize(NLMSG_HDRLEN + align(fixedSize));
    auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, fixed, fixedSize);
    h->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

void Message::add(std::uint16_t attr, const void* data, std::size_t size) {
    const std::size_t at = bytes_.size();
    // One byte of data gives rta_len 4 + 1 = 5 while the buffer grows by 8: the length leaves the
    // padding out, but the next attribute starts after it.
    bytes_.resize(at + align(RTA_LENGTH(size)));
    rtattr a{};
    a.rta_type = attr;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(bytes_.data() + at, &a, sizeof a);
    std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, size);
    // The header pointer is taken afresh because the resize may have moved the buffer; without the
    // new total the kernel would not see this attribute.
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len =
        static_cast<std::uint32_t>(bytes_.size());
}

void Message::address(std::uint16_t attr, const boost::asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        add(attr, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        add(attr, b.data(), b.size());
    }
}

Message Message::retyped(std::uint16_t type, std::uint16_t flags) const {
    Message m = *this;
    auto* h = reinterpret_cast<nlmsghdr*>(m.bytes_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return m;
}

int requestBytes(std::span<const std::uint8_t> bytes) {
    Socket s;
    if (s.fd() < 0)
        return errno;
    // The span is read-only, and the message needs the ACK flag: without it the kernel stays
    // silent on success and the loop below would run into the timeout.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    auto* h = reinterpret_cast<nlmsghdr*>(copy.data());
    h->nlmsg_flags |= NLM_F_ACK;
    h->nlmsg_seq = 1;
    if (::send(s.fd(), copy.data(), copy.size(), 0) < 0)
        return errno;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
        const ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
        if (n < 0)
            return errno == EAGAIN ? ETIMEDOUT : errno;
        int err = 0;
        bool done = false;
        walk(buf.data(), static_cast<std::size_t>(n), err, done, [](const nlmsghdr*) {});
        if (done)
            return err;
    }
}

int request(const Message& m) {
    return requestBytes(m.bytes());
}

bool listRules(std::vector<RuleEntry>& out) {
    out.clear();
    for (int family : {AF_INET, AF_INET6}) {
        const bool ok = dump(RTM_GETRULE, family, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWRULE)
                return;
            const auto* r = static_cast<const fib_rule_hdr*>(NLMSG_DATA(h));
            RuleEntry e;
            e.family = r->family;
            // The header's table field holds 8 bits; an FRA_TABLE attribute, when present,
            // replaces it, so table 1000 comes through whole.
            e.table = r->table;
            int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *r));
            for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(r) +
                                                           NLMSG_ALIGN(sizeof *r));
                 RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                if (RTA_PAYLOAD(a) < 4)
                    continue;
                std::uint32_t v = 0;
                std::memcpy(&v, RTA_DATA(a), 4);
                if (a->rta_type == FRA_PRIORITY)
                    e.priority = v;
                else if (a->rta_type == FRA_TABLE)
                    e.table = v;
            }
            out.push_back(e);
        });
        if (!ok && family == AF_INET)
            return false;  // IPv6 may be off entirely
    }
    return true;
}

bool listRoutes(std::uint32_t table, std::vector<RouteEntry>& out) {
    out.clear();
    for (int family : {AF_INET, AF_INET6}) {
        dump(RTM_GETROUTE, family, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE)
                return;
            const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
            std::uint32_t t = r->rtm_table;
            int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *r));
            for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(r) +
                                                           NLMSG_ALIGN(sizeof *r));
                 RTA_OK(a, len); a = RTA_NEXT(a, len))
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4)
                    std::memcpy(&t, RTA_DATA(a), 4);
            // The dump request names no table, so routes of other tables can arrive too and are
            // dropped here.
            if (t != table)
                return;
            // The listed route, sent back as a delete, names exactly that route.
            RouteEntry e;
            // Copied in full, since `h` points into the receive buffer that the next datagram
            // overwrites.
            e.request.assign(reinterpret_cast<const std::uint8_t*>(h),
                             reinterpret_cast<const std::uint8_t*>(h) + h->nlmsg_len);
            auto* copy = reinterpret_cast<nlmsghdr*>(e.request.data());
            copy->nlmsg_type = RTM_DELROUTE;
            copy->nlmsg_flags = NLM_F_REQUEST;
            out.push_back(std::move(e));
        });
    }
    return true;
}

// Takes requests laid end to end, each starting on a 4-byte boundary, and sends them one by one: a
// message of 30 bytes puts the next at offset 32. Nothing is allocated, as a heap call in a signal
// handler could deadlock.
void sendWithoutAnswer(const std::uint8_t* bytes, std::size_t size) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= size) {
        nlmsghdr h;
        std::memcpy(&h, bytes + at, sizeof h);
        // Stops at a length below the 16-byte header, which could keep `at` from advancing, or at
        // one reaching past `size`.
        if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size)
            break;
        (void)::send(fd, bytes + at, h.nlmsg_len, 0);
        at += NLMSG_ALIGN(h.nlmsg_len);
    }
    ::close(fd);
}

}  // namespace clash::os::netlink
