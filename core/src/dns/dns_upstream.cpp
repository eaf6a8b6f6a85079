/*
 * Sends one DNS query to one server over a fresh connection and returns the checked reply.
 * askUpstream picks overUdp or overStream by the server's transport and races it against a timer.
 * overStream connects, then either frames the query directly (TCP), frames it inside TLS, or hands
 * the TLS stream to H2Exchange for HTTPS. Failures travel in the shared `ec` with an empty vector,
 * so each step checks `ec` before the next. None of the transport functions has a time limit of
 * its own: they rely on askUpstream cancelling them.
 */
#include "dns/dns_upstream.h"

#include "dns/dns_stream.h"
#include "os/file_limit.h"
#include "os/socket_protect.h"
#include "protocol/transport.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#if defined(ORVANE_HAVE_NGHTTP2)
#include <nghttp2/nghttp2.h>
#endif

#include <cstring>
#include <memory>
#include <string>

namespace clash::dns {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using Transport = DnsUpstream::Transport;

namespace {

// Makes an operation return its error as a value, so network failures end up in `ec` instead of
// being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxReply = 65535;

// The DNS message id, big-endian in the first two bytes: 0x12 0x34 gives 0x1234. A message too
// short to have one gives 0.
std::uint16_t idOf(const std::vector<std::uint8_t>& m) {
    return m.size() >= 2 ? static_cast<std::uint16_t>((m[0] << 8) | m[1]) : 0;
}

// Sends the query once, without resending, and waits until a matching reply or a socket error
// arrives. With neither it would wait forever, so it must run under askUpstream's timer.
asio::awaitable<std::vector<std::uint8_t>> overUdp(const ResolvedUpstream& server,
                                                   const std::vector<std::uint8_t>& query,
                                                   error_code& ec) {
    udp::socket socket(co_await asio::this_coro::executor);
    const udp::endpoint to(server.address, server.spec.port);
    socket.open(to.protocol(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return std::vector<std::uint8_t>{};
    // Protection has to come before connect and send, or the query could be routed into the TUN
    // device it is meant to bypass.
    if (!ec && !os::protectSocket(socket.native_handle(), to.address()))
        ec = asio::error::access_denied;
    if (!ec)
        socket.connect(to, ec);
    // One exit for a failure in any step above, as each of them is skipped once `ec` is set.
    if (ec)
        co_return std::vector<std::uint8_t>{};
    auto [se, sn] = co_await socket.async_send(asio::buffer(query), kTuple);
    (void)sn;
    if (se) {
        ec = se;
        co_return std::vector<std::uint8_t>{};
    }
    // Sized for the largest reply, because a datagram longer than the receive buffer would be cut
    // off.
    std::vector<std::uint8_t> buffer(kMaxReply);
    for (;;) {
        auto [re, n] = co_await socket.async_receive(asio::buffer(buffer), kTuple);
        if (re) {
            ec = re;
            co_return std::vector<std::uint8_t>{};
        }
        // Only a reply to this query (same id) counts; anything else is ignored.
        if (n >= 12 && static_cast<std::uint16_t>((buffer[0] << 8) | buffer[1]) == idOf(query)) {
            // Trims the buffer to the datagram. The 12 bytes asked for above are the fixed DNS
            // header, so a shorter packet is no answer.
            buffer.resize(n);
            co_return buffer;
        }
    }
}

// Opens, protects and connects a TCP socket. A socket comes back on failure too, unconnected, so
// the caller must look at `ec` first.
asio::awaitable<tcp::socket> connectProtected(const ResolvedUpstream& server, error_code& ec) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint to(server.address, server.spec.port);
    socket.open(to.protocol(), ec);
    if (!ec && os::takesListenerSlot(socket.native_handle(), ec))
        co_return socket;
    // The handshake packets already need the protected route, so this cannot wait until the
    // connection is up.
    if (!ec && !os::protectSocket(socket.native_handle(), to.address()))
        ec = asio::error::access_denied;
    if (ec)
        co_return socket;
    auto [e] = co_await socket.async_connect(to, kTuple);
    ec = e;
    co_return socket;
}

#if defined(ORVANE_HAVE_NGHTTP2)
// DNS over HTTPS on an HTTP/2 connection: one POST of the query, the reply as the body.
class H2Exchange {
public:
    // Keeps references to `server` and `query`, which must outlive the exchange. The session
    // copies the callback table, so `cb` can be freed here, and it passes `this` to every callback
    // as `self`.
    H2Exchange(const ResolvedUpstream& server, const std::vector<std::uint8_t>& query)
        : server_(server), query_(query) {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_send_callback(cb, &H2Exchange::onSend);
        nghttp2_session_callbacks_set_on_header_callback(cb, &H2Exchange::onHeader);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Exchange::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Exchange::onClose);
        nghttp2_session_client_new(&session_, cb, this);
        nghttp2_session_callbacks_del(cb);
    }
    ~H2Exchange() { nghttp2_session_del(session_); }
    // The session holds this object's address and is freed by the destructor, so a copy would
    // leave callbacks on the wrong object and free the session twice.
    H2Exchange(const H2Exchange&) = delete;
    H2Exchange& operator=(const H2Exchange&) = delete;

    // Drives the session by hand: let nghttp2 produce bytes into out_, write them to TLS, read,
    // feed the bytes back, and repeat until onClose reports the end of the stream. nghttp2 itself
    // never touches the socket.
    asio::awaitable<std::vector<std::uint8_t>> run(protocol::TlsStream& tls, error_code& ec) {
        // HTTP/2 requires SETTINGS to be the client's first frame, so it is queued before the
        // request.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        const std::string length = std::to_string(query_.size());
        // The default port is left out of the authority: port 443 gives just the host, port 8443
        // gives the host followed by ":8443".
        const std::string authority =
            server_.spec.host +
            (server_.spec.port == 443 ? std::string() : ":" + std::to_string(server_.spec.port));
        // The result only points at the strings. Without the no-copy flags nghttp2 copies them on
        // submit, so they need to live just until then.
        auto header = [](const char* name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.c_str())),
                              std::strlen(name), value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string post = "POST", https = "https", type = "application/dns-message";
        const nghttp2_nv headers[] = {
            header(":method", post),         header(":scheme", https),
            header(":authority", authority), header(":path", server_.spec.path),
            header("content-type", type),    header("accept", type),
            header("content-length", length)};
        nghttp2_data_provider body{};
        body.read_callback = &H2Exchange::readBody;
        // This only queues the request. The id is kept because the callbacks filter on it.
        stream_ =
            nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, this);
        if (stream_ < 0) {
            ec = asio::error::invalid_argument;
            co_return std::vector<std::uint8_t>{};
        }
        std::vector<std::uint8_t> in(16384);
        while (!closed_) {
            // Fills out_ through onSend. Besides the request this covers what nghttp2 owes the
            // server, such as SETTINGS acknowledgements and window updates, so it runs on every
            // round.
            if (nghttp2_session_send(session_) != 0) {
                ec = asio::error::connection_aborted;
                co_return std::vector<std::uint8_t>{};
            }
            if (!out_.empty()) {
                auto [we, wn] = co_await asio::async_write(tls, asio::buffer(out_), kTuple);
                (void)wn;
                out_.clear();
                if (we) {
                    ec = we;
                    co_return std::vector<std::uint8_t>{};
                }
            }
            // Sending can close the stream as well, and a read started after that might wait for
            // data that never comes.
            if (closed_)
                break;
            auto [re, n] = co_await tls.async_read_some(asio::buffer(in), kTuple);
            if (re) {
                ec = re;
                co_return std::vector<std::uint8_t>{};
            }
            // Runs onHeader, onData and onClose for the frames in these bytes, so status_, reply_
            // and closed_ change during this call.
            if (nghttp2_session_mem_recv(session_, in.data(), n) < 0) {
                ec = asio::error::connection_aborted;
                co_return std::vector<std::uint8_t>{};
            }
        }
        // Judged only once the stream is closed. A stream reset before any status arrived still
        // has status_ 0 and fails here.
        if (status_ != 200 || tooLarge_) {
            ec = asio::error::connection_refused;
            co_return std::vector<std::uint8_t>{};
        }
        co_return std::move(reply_);
    }

private:
    // Reporting the full length tells nghttp2 that everything was taken. The buffer cannot refuse
    // data, so there is no would-block case.
    static ssize_t onSend(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                          void* self) {
        auto* x = static_cast<H2Exchange*>(self);
        x->out_.insert(x->out_.end(), data, data + length);
        return static_cast<ssize_t>(length);
    }
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                        std::uint8_t, void* self) {
        auto* x = static_cast<H2Exchange*>(self);
        if (frame->hd.stream_id == x->stream_ && nameLength == 7 &&
            std::memcmp(name, ":status", 7) == 0)
            x->status_ =
                std::atoi(std::string(reinterpret_cast<const char*>(value), valueLength).c_str());
        return 0;
    }
    // Collects the body up to kMaxReply. With 60000 bytes held, a 6000-byte chunk would make
    // 66000, so it is dropped and tooLarge_ makes run fail; returning 0 keeps the session itself
    // going.
    static int onData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t length, void* self) {
        auto* x = static_cast<H2Exchange*>(self);
        if (stream != x->stream_)
            return 0;
        if (x->reply_.size() + length > kMaxReply) {
            x->tooLarge_ = true;
            return 0;
        }
        x->reply_.insert(x->reply_.end(), data, data + length);
        return 0;
    }
    static int onClose(nghttp2_session*, std::int32_t stream, std::uint32_t, void* self) {
        auto* x = static_cast<H2Exchange*>(self);
        if (stream == x->stream_)
            x->closed_ = true;
        return 0;
    }
    // Hands out the query in pieces of at most `length` bytes. A 40-byte query with room for 16384
    // goes out in one call: n is 40, sent_ becomes 40, and the EOF flag ends the request. Without
    // that flag the server would keep waiting for more.
    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* self) {
        auto* x = static_cast<H2Exchange*>(self);
        const std::size_t n = std::min(length, x->query_.size() - x->sent_);
        std::memcpy(buf, x->query_.data() + x->sent_, n);
        x->sent_ += n;
        if (x->sent_ == x->query_.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    const ResolvedUpstream& server_;
    const std::vector<std::uint8_t>& query_;
    nghttp2_session* session_ = nullptr;
    std::int32_t stream_ = -1;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> reply_;
    std::size_t sent_ = 0;
    int status_ = 0;
    bool closed_ = false;
    bool tooLarge_ = false;
};
#endif

// One connection per query: it closes when this coroutine's locals go away.
asio::awaitable<std::vector<std::uint8_t>> overStream(const ResolvedUpstream& server,
                                                      const std::vector<std::uint8_t>& query,
                                                      error_code& ec) {
    tcp::socket socket = co_await connectProtected(server, ec);
    if (ec)
        co_return std::vector<std::uint8_t>{};
    if (server.spec.transport == Transport::Tcp) {
        co_await writeFramed(socket, query, ec);
        if (ec)
            co_return std::vector<std::uint8_t>{};
        co_return co_await readFramed(socket, ec);
    }
    protocol::TlsOptions options;
    if (server.spec.transport == Transport::Https)
        options.alpn = {"h2"};
    // One context per server kind: the trusted roots are read once.
    static const auto dot = protocol::makeTlsContext(protocol::TlsOptions{});
    static const auto doh = protocol::makeTlsContext(protocol::TlsOptions{{}, false, {"h2"}});
    auto tls = co_await protocol::tlsHandshake(
        std::move(socket), server.spec.transport == Transport::Https ? *doh : *dot, options,
        server.spec.host, ec);
    if (ec || !tls)
        co_return std::vector<std::uint8_t>{};
    if (server.spec.transport == Transport::Tls) {
        co_await writeFramed(*tls, query, ec);
        if (ec)
            co_return std::vector<std::uint8_t>{};
        co_return co_await readFramed(*tls, ec);
    }
    // OpenSSL keeps ownership of this pointer, and the name is not null-terminated, hence the
    // length check before the comparison.
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(tls->native_handle(), &alpn, &alpnLength);
    if (alpnLength != 2 || std::memcmp(alpn, "h2", 2) != 0) {
        ec = asio::error::no_protocol_option;  // the server does not speak HTTP/2
        co_return std::vector<std::uint8_t>{};
    }
#if defined(ORVANE_HAVE_NGHTTP2)
    H2Exchange exchange(server, query);
    co_return co_await exchange.run(*tls, ec);
#else
    ec = asio::error::operation_not_supported;
    co_return std::vector<std::uint8_t>{};
#endif
}

}  // namespace

asio::awaitable<std::vector<std::uint8_t>> askUpstream(const ResolvedUpstream& server,
                                                       const std::vector<std::uint8_t>& query,
                                                       std::chrono::milliseconds timeout,
                                                       error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    // Cleared first because the steps below test `ec` before they have set it; an old error from
    // the caller would stop them.
    ec = {};
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto work = server.spec.transport == Transport::Udp ? overUdp(server, query, ec)
                                                        : overStream(server, query, ec);
    // Whichever finishes first cancels the other, and both have ended before this resumes, so
    // nothing writes to `ec` afterwards.
    auto result = co_await (std::move(work) || timer.async_wait(kTuple));
    if (result.index() == 1) {
        // Replaces whatever error the cancelled work left behind.
        ec = asio::error::timed_out;
        co_return std::vector<std::uint8_t>{};
    }
    auto reply = std::move(std::get<0>(result));
    // Applies to every transport. It also turns an empty reply that came without an error into a
    // failure, so the caller never gets an empty vector with `ec` clear.
    if (!ec && (reply.size() < 12 || idOf(reply) != idOf(query))) {
        ec = asio::error::message_size;
        reply.clear();
    }
    co_return reply;
}

}  // namespace clash::dns
