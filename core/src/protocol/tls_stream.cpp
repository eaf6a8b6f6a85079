#include "protocol/tls_stream.h"

#include "os/socket_now.h"
#include "os/trust_store.h"
#include "outbound/tcp_stream.h"
#include "protocol/protocol_error.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace clash::protocol {

namespace {

// OpenSSL's read buffer when it reads ahead: up to four full records per receive call.
constexpr std::size_t kReadAhead = 4 * (16 * 1024 + 256);

}  // namespace

// The BIO between OpenSSL and the stream: reads come from the socket or the staging buffer,
// writes collect in the stream's output until it flushes them.
struct TlsBio {
    static int read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
        BIO_clear_retry_flags(bio);
        auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
        const int r = self->bioRead(data, size, *got);
        if (r < 0)
            BIO_set_retry_read(bio);
        return r > 0 ? 1 : 0;
    }
    static int write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
        BIO_clear_retry_flags(bio);
        static_cast<TlsStream*>(BIO_get_data(bio))->bioWrite(data, size);
        *written = size;
        return 1;
    }
    static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane proxy stream");
            BIO_meth_set_read_ex(made, &TlsBio::read);
            BIO_meth_set_write_ex(made, &TlsBio::write);
            BIO_meth_set_ctrl(made, &TlsBio::ctrl);
            BIO_meth_set_create(made, &TlsBio::create);
            return made;
        }();
        return m;
    }
};

TlsClientContext::TlsClientContext() {
    // Built through Asio's context so the system's roots load the same way everywhere (on
    // Windows they come from the system certificate store).
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    error_code ignored;
    os::useSystemTrust(ctx, ignored);  // an empty store just fails every verified handshake
    ctx_ = ctx.native_handle();
    SSL_CTX_up_ref(ctx_);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A peer that closes TCP without close_notify still ends the stream cleanly; servers may not
    // renegotiate (writes then never have to wait for a read).
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // Idle sessions give their record buffers back.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, kReadAhead);
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(ctx_);
}

std::shared_ptr<const TlsClientContext> TlsClientContext::shared() {
    static std::mutex mutex;
    static std::weak_ptr<const TlsClientContext> current;
    std::lock_guard lock(mutex);
    auto ctx = current.lock();
    if (!ctx) {
        ctx = std::make_shared<const TlsClientContext>();
        current = ctx;
    }
    return ctx;
}

TlsStream::TlsStream(std::unique_ptr<ProxyStream> lower,
                     std::shared_ptr<const TlsClientContext> context)
    : lower_(std::move(lower)),
      socket_(dynamic_cast<TcpStream*>(lower_.get())),
      context_(std::move(context)),
      ssl_(SSL_new(context_->native())) {
    BIO* bio = BIO_new(TlsBio::method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() {
    SSL_free(ssl_);
}

int TlsStream::bioRead(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (inPos_ < inEnd_) {
        got = std::min(size, inEnd_ - inPos_);
        std::memcpy(data, in_.data() + inPos_, got);
        inPos_ += got;
        if (inPos_ == inEnd_) {
            in_.release();  // an idle session holds no staging buffer
            inPos_ = inEnd_ = 0;
        }
        return 1;
    }
    if (lowerEof_ || lowerError_)
        return 0;
    if (!socket_)
        return -1;
    error_code ec;
    got = os::receiveNow(socket_->socket(), data, size, ec);
    drained_ = got < size;
    if (!ec)
        return 1;
    if (ec == asio::error::would_block)
        return -1;
    if (ec == asio::error::eof)
        lowerEof_ = true;
    else
        lowerError_ = ec;
    return 0;
}

void TlsStream::bioWrite(const char* data, std::size_t size) {
    if (out_.capacity() == 0)
        out_.reserve(kWriteBatch + 4 * 256);
    out_.insert(out_.end(), data, data + size);
}

asio::awaitable<void> TlsStream::fill(error_code& ec) {
    ec = {};
    if (lowerError_) {
        ec = lowerError_;
        co_return;
    }
    if (lowerEof_) {
        ec = asio::error::eof;
        co_return;
    }
    if (socket_) {
        // The next attempt reads the socket itself; an end or error shows up there. The BIO has
        // just found it empty, so the wait goes straight to the reactor.
        co_await socket_->waitForData(ec);
        if (ec == asio::error::eof)
            ec = {};
        co_return;
    }
    in_.acquire();
    inPos_ = 0;
    inEnd_ = co_await lower_->readSome(asio::buffer(in_.data(), RelayBuffer::kSize), ec);
    if (inEnd_ == 0)
        in_.release();
    if (ec == asio::error::eof) {
        lowerEof_ = true;
        ec = {};
    } else if (ec) {
        lowerError_ = ec;
    }
}

asio::awaitable<void> TlsStream::flush(error_code& ec) {
    co_await writer_.flush(
        *lower_,
        [this](std::vector<std::uint8_t>& buffer) {
            if (out_.empty())
                return false;
            buffer = std::move(out_);
            out_ = {};  // the next batch reserves afresh: an idle session holds no buffer
            return true;
        },
        ec);
}

error_code TlsStream::sslError(int err, bool handshaking) {
    const unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (lowerError_)
        return lowerError_;
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && lowerEof_))
        return handshaking ? error_code(ProtocolError::BadReply) : error_code(asio::error::eof);
    if (queued != 0)
        return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    return ProtocolError::BadReply;
}

asio::awaitable<void> TlsStream::handshake(const TlsOptions& options, const std::string& serverHost,
                                           error_code& ec) {
    ec = {};
    const std::string name = options.sni.empty() ? serverHost : options.sni;
    error_code parseEc;
    asio::ip::make_address(name, parseEc);
    const bool nameIsAddress = !parseEc;
    if (!nameIsAddress && !name.empty())
        SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (options.skipCertVerify) {
        SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (nameIsAddress) {
            X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
    }
    if (!options.alpn.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& p : options.alpn) {
            if (p.empty() || p.size() > 255)
                continue;
            wire.push_back(static_cast<unsigned char>(p.size()));
            wire.insert(wire.end(), p.begin(), p.end());
        }
        SSL_set_alpn_protos(ssl_, wire.data(), static_cast<unsigned>(wire.size()));
    }

    HandshakeWatchdog dog(co_await asio::this_coro::executor, *lower_);
    for (;;) {
        ERR_clear_error();
        const int r = SSL_do_handshake(ssl_);
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        const bool wantRead = err == SSL_ERROR_WANT_READ;
        const error_code result = r == 1 || wantRead ? error_code() : sslError(err, true);
        error_code fec;
        co_await flush(fec);  // the hello, and the alert when the handshake failed
        if (fec) {
            ec = fec;
            break;
        }
        if (r == 1)
            break;
        if (!wantRead) {
            ec = result;
            break;
        }
        co_await fill(ec);
        if (ec == asio::error::eof)
            ec = ProtocolError::BadReply;
        if (ec)
            break;
    }
    dog.finish(ec);
}

std::string_view TlsStream::alpn() const {
    const unsigned char* data = nullptr;
    unsigned int size = 0;
    SSL_get0_alpn_selected(ssl_, &data, &size);
    return {reinterpret_cast<const char*>(data), size};
}

asio::awaitable<std::size_t> TlsStream::readSome(asio::mutable_buffer buffer, error_code& ec) {
    ec = {};
    if (buffer.size() == 0)
        co_return 0;
    auto* out = static_cast<char*>(buffer.data());
    for (;;) {
        // What has arrived is decrypted record after record until the buffer is full or nothing
        // more is there; only then does the read wait.
        std::size_t got = 0;
        int r = 1;
        ERR_clear_error();  // reads that succeed add nothing to the queue
        while (got < buffer.size()) {
            std::size_t n = 0;
            r = SSL_read_ex(ssl_, out + got, buffer.size() - got, &n);
            if (r != 1)
                break;
            got += n;
            // A socket that gave less than it was asked for is empty: asking again would only
            // cost a receive call that finds nothing.
            if (socket_ && drained_ && !SSL_has_pending(ssl_))
                break;
        }
        const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        const error_code failure =
            r == 1 || err == SSL_ERROR_WANT_READ ? error_code() : sslError(err, false);
        if (!out_.empty() && !writer_.busy()) {
            error_code ignored;       // an answer of the session itself (a key update); a failed
            co_await flush(ignored);  // write shows with the next writeAll
        }
        if (got > 0)
            co_return got;  // an end or error comes again with the next read
        if (failure) {
            ec = failure;
            co_return 0;
        }
        co_await fill(ec);
        if (ec)
            co_return 0;
    }
}

asio::awaitable<void> TlsStream::writeAll(asio::const_buffer buffer, error_code& ec) {
    ec = {};
    const auto* in = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
        if (writer_.error()) {
            ec = writer_.error();
            co_return;
        }
        std::size_t n = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(ssl_, in, std::min(left, kWriteBatch), &n);
        if (r != 1) {
            ec = sslError(SSL_get_error(ssl_, r), false);
            co_return;
        }
        in += n;
        left -= n;
        co_await flush(ec);
        if (ec)
            co_return;
    }
}

asio::awaitable<void> TlsStream::shutdownWrite(error_code& ec) {
    ec = {};
    co_return;
}

void TlsStream::close() {
    lower_->close();
}

asio::awaitable<void> TlsStream::waitReadable(error_code& ec) {
    ec = {};
    if (inPos_ < inEnd_ || SSL_has_pending(ssl_) || lowerEof_ || lowerError_)
        co_return;
    if (socket_ && drained_) {
        // The last receive found the socket empty: a peek now would most likely find it empty too.
        co_await socket_->waitForData(ec);
        co_return;
    }
    co_await lower_->waitReadable(ec);
}

asio::awaitable<std::unique_ptr<TlsStream>> tlsConnect(
    std::unique_ptr<ProxyStream> lower, std::shared_ptr<const TlsClientContext> context,
    const TlsOptions& options, const std::string& serverHost, error_code& ec) {
    auto tls = std::make_unique<TlsStream>(std::move(lower), std::move(context));
    co_await tls->handshake(options, serverHost, ec);
    if (ec)
        co_return nullptr;
    co_return tls;
}

}  // namespace clash::protocol
