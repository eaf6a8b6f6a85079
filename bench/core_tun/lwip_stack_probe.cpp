// How fast Debian's lwIP (liblwip-dev, fixed build options: TCP_MSS 1460, TCP_WND and
// TCP_SND_BUF 64 KiB, one tcpip thread) moves a bulk transfer to and from the kernel through a
// TUN device, without any proxy work: the ceiling a userspace-stack TUN mode would have here.
// Runs in a network namespace of its own; compare with bench_core_tun's TUN arm, which terminates
// TCP in the kernel and still relays through the core. Needs root.
#include "core_support/peers.h"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <future>

using namespace bench;

namespace {

// Runs lwIP as a userspace TCP endpoint behind a TUN device and times transfers between it and
// kernel sockets in the same process. A reader thread feeds packets from the device into lwIP,
// whose replies leave through output, while onAccept, onRecv and onSent serve the connections.
// main enters a fresh namespace, opens the device, waits for the stack to start and sets up its
// interface and listeners under the core lock before any socket connects.
const std::string kNs = "orvb-l-" + std::to_string(::getpid());
constexpr std::uint64_t kBytes = 1ull << 30;
// Set once in main before the stack and the reader thread start; both then use it without a lock.
int tunFd = -1;
netif lwipIf;
const std::vector<char> zeros(65535, 'x');

// A pbuf may be a chain, but a TUN device takes one whole IP packet per write, so the chain is
// first copied into one flat frame. The write's result is ignored: a lost packet is left to TCP
// retransmission.
err_t output(netif*, pbuf* p, const ip4_addr_t*) {
    static thread_local std::vector<char> frame(65536);
    const u16_t n = pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    (void)::write(tunFd, frame.data(), n);
    return ERR_OK;
}

// Sets only the IP-level output hook, since a TUN device carries bare IP packets without Ethernet
// framing. The MTU matches the one given to the kernel's side.
err_t netifInit(netif* n) {
    n->output = output;
    n->mtu = 1500;
    n->name[0] = 't';
    n->name[1] = 'u';
    return ERR_OK;
}

// State of one accepted connection, allocated in onAccept. Whichever callback closes the
// connection first clears the pcb's argument and deletes it.
struct Conn {
    std::uint64_t remaining = 0;  // download: bytes still to send
    bool counted = false;         // the 8-byte request arrived
    // Collects the 8-byte count, which TCP may deliver in pieces.
    std::string request;
};

// Queues data until the send buffer is full or lwIP refuses more, then returns; onSent calls it
// again when acknowledgements have freed room.
void pump(tcp_pcb* pcb, Conn* c) {
    while (c->remaining > 0) {
        const u16_t room = tcp_sndbuf(pcb);
        if (room == 0)
            break;
        const u16_t n = static_cast<u16_t>(std::min<std::uint64_t>({room, c->remaining, 65535}));
        // Without the copy flag lwIP keeps pointing into this vector until the data is
        // acknowledged, so its contents must stay put and unchanged.
        if (tcp_write(pcb, zeros.data(), n, 0) != ERR_OK)
            break;
        c->remaining -= n;
    }
    tcp_output(pcb);
}

err_t onSent(void* arg, tcp_pcb* pcb, u16_t) {
    auto* c = static_cast<Conn*>(arg);
    pump(pcb, c);
    // remaining also starts at zero, so counted tells a finished download from one not yet
    // requested. An empty send queue means that everything was acknowledged before the close.
    if (c->counted && c->remaining == 0 && tcp_sndqueuelen(pcb) == 0) {
        tcp_arg(pcb, nullptr);
        delete c;
        tcp_close(pcb);
    }
    return ERR_OK;
}

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<Conn*>(arg);
    if (!p) {  // the client finished sending
        if (c) {
            tcp_arg(pcb, nullptr);
            delete c;
        }
        tcp_close(pcb);
        return ERR_OK;
    }
    // Reopens the receive window by the amount taken; without it an upload would stall after one
    // window.
    tcp_recved(pcb, p->tot_len);
    // Only the download port reads a request; bytes on the other port are dropped once counted.
    if (c && !c->counted && pcb->local_port == 9000) {
        std::string chunk(p->tot_len, '\0');
        pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
        c->request += chunk;
        if (c->request.size() >= 8) {
            std::memcpy(&c->remaining, c->request.data(), 8);
            c->counted = true;
            pump(pcb, c);
        }
    }
    // Returning ERR_OK means the callback has taken over the pbuf, so it must free it.
    pbuf_free(p);
    return ERR_OK;
}

err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
    if (err != ERR_OK || !pcb)
        return ERR_VAL;
    auto* c = new Conn;
    tcp_arg(pcb, c);
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    return ERR_OK;
}

void listenOn(u16_t port) {
    tcp_pcb* l = tcp_new();
    tcp_bind(l, IP4_ADDR_ANY, port);
    // tcp_listen replaces the pcb with a smaller listening one and frees the old, so only the
    // returned pointer may be used from here on.
    l = tcp_listen(l);
    tcp_accept(l, onAccept);
}

int openTun() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq r{};
    // IFF_NO_PI drops the packet-information prefix, so each read and write starts directly at the
    // IP header.
    r.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strcpy(r.ifr_name, "lwipprobe");
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &r) < 0)
        return -1;
    return fd;
}

int connectTo(const char* address, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("lwip_stack_probe: skipped, needs root\n");
        return 0;
    }
    if (std::system(("ip netns add " + kNs).c_str()) != 0)
        return 1;
    const int nsFd = ::open(("/run/netns/" + kNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
        std::system(("ip netns del " + kNs).c_str());
        return 1;
    }
    // Opened after setns, so the device is created inside the new namespace and lasts only as long
    // as the descriptor.
    tunFd = openTun();
    std::system(
        "ip link set lo up && ip addr add 10.217.0.1/24 dev lwipprobe && "
        "ip link set lwipprobe mtu 1500 up");

    // tcpip_init returns before the stack is ready; its callback runs on the tcpip thread, and the
    // wait ensures the core lock exists before it is taken.
    std::promise<void> ready;
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
    LOCK_TCPIP_CORE();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 217, 0, 2);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 10, 217, 0, 1);
    // tcpip_input queues packets for the tcpip thread, which lets the reader thread hand them over
    // without holding the core lock.
    netif_add(&lwipIf, &addr, &mask, &gw, nullptr, netifInit, tcpip_input);
    netif_set_default(&lwipIf);
    netif_set_up(&lwipIf);
    netif_set_link_up(&lwipIf);
    listenOn(9000);  // download: sends as many bytes as asked for
    listenOn(9001);  // upload: takes whatever comes
    UNLOCK_TCPIP_CORE();
    std::thread([] {
        std::vector<char> buf(65536);
        for (;;) {
            const ssize_t n = ::read(tunFd, buf.data(), buf.size());
            if (n <= 0)
                continue;
            pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
            if (!p)
                continue;
            pbuf_take(p, buf.data(), static_cast<u16_t>(n));
            // If lwIP refuses the packet, ownership stays here and the pbuf has to be freed.
            if (lwipIf.input(p, &lwipIf) != ERR_OK)
                pbuf_free(p);
        }
    }).detach();

    std::vector<double> down, up;
    for (int run = 0; run < 3; ++run) {
        auto t0 = Clock::now();
        int s = connectTo("10.217.0.2", 9000);
        std::uint64_t want = kBytes, got = 0;
        if (s >= 0 && writeAll(s, &want, sizeof want)) {
            std::vector<char> buf(1 << 20);
            while (got < want) {
                const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
                if (n <= 0)
                    break;
                got += static_cast<std::uint64_t>(n);
            }
        }
        if (s >= 0)
            ::close(s);
        if (got == want)
            down.push_back(kBytes * 8 / std::chrono::duration<double>(Clock::now() - t0).count() /
                           1e9);
        t0 = Clock::now();
        s = connectTo("10.217.0.2", 9001);
        bool sent = s >= 0;
        for (std::uint64_t left = kBytes; sent && left > 0;) {
            const std::size_t n = std::min<std::uint64_t>(left, zeros.size());
            sent = writeAll(s, zeros.data(), n);
            left -= n;
        }
        if (s >= 0) {
            ::shutdown(s, SHUT_WR);
            // writeAll returns once the kernel has buffered the last bytes, before lwIP has them
            // all. Waiting for the stack's close brings the rest into the measured time.
            char c;
            (void)::recv(s, &c, 1, 0);  // the stack closes after taking everything
            ::close(s);
        }
        if (sent)
            up.push_back(kBytes * 8 / std::chrono::duration<double>(Clock::now() - t0).count() /
                         1e9);
    }
    std::system(("ip netns del " + kNs).c_str());
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("lwip_stack_probe: Debian lwIP %s through a TUN device, 1 GiB x 3 runs (median)\n",
                LWIP_VERSION_STRING);
    std::printf("  lwIP -> kernel (download): %.2f Gbit/s (%zu/3 complete)\n", median(down),
                down.size());
    std::printf("  kernel -> lwIP (upload):   %.2f Gbit/s (%zu/3 complete)\n", median(up),
                up.size());
    // _exit does not flush stdio, so the results must be written out first.
    std::fflush(stdout);
    ::_exit(0);  // the tcpip and reader threads never end
}
