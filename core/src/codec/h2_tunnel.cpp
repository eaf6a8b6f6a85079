/*
 * Drives one HTTP/2 request through an nghttp2 session that lives in memory. The constructor only
 * queues the settings and the request; bytes leave when takeOutput() drains the session. receive()
 * parses the server's bytes and, through the callbacks, fills status_, fields_ and inbox_, while
 * send() and endRequest() feed outgoing_, which readBody() empties during takeOutput(). Parsing,
 * sending and taking can all leave frames queued, so the caller should run takeOutput() after each
 * of them. The session holds a pointer to the object, which therefore must stay where it is.
 */
#include "codec/h2_tunnel.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace clash::codec {

namespace {
nghttp2_session* native(const std::unique_ptr<void, H2Tunnel::SessionDeleter>& s) {
    return static_cast<nghttp2_session*>(s.get());
}
}  // namespace

void H2Tunnel::SessionDeleter::operator()(void* session) const {
    nghttp2_session_del(static_cast<nghttp2_session*>(session));
}

// nghttp2 calls these from inside mem_recv and mem_send. Returning 0 lets the session go on.
struct H2Tunnel::Callbacks {
    static H2Tunnel& self(void* user) { return *static_cast<H2Tunnel*>(user); }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen,
                        std::uint8_t, void* user) {
        H2Tunnel& t = self(user);
        if (frame->hd.stream_id != t.streamId_)
            return 0;
        const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
        const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
        if (n == ":status") {
            int status = 0;
            for (const char c : v)
                status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1000;
            // Interim answers (1xx) come before the real one.
            if (status >= 200)
                t.status_ = status;
        } else if (t.fields_.size() < 64) {
            // Trailers arrive through this callback too and join the same list; past 64 fields the
            // rest are dropped.
            t.fields_.emplace_back(std::string(n), std::string(v));
        }
        return 0;
    }

    static int onData(nghttp2_session*, std::uint8_t, std::int32_t streamId,
                      const std::uint8_t* data, std::size_t len, void* user) {
        H2Tunnel& t = self(user);
        if (streamId != t.streamId_)
            return 0;
        if (t.inboxPos_ == t.inbox_.size()) {
            t.inbox_.clear();
            t.inboxPos_ = 0;
        }
        // The window is not credited here; take() does that, so a slow reader holds the server
        // back.
        t.inbox_.insert(t.inbox_.end(), data, data + len);
        return 0;
    }

    // END_STREAM can sit on a HEADERS frame as well, when the response has no body or closes with
    // trailers.
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Tunnel& t = self(user);
        if (frame->hd.stream_id == t.streamId_ && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
            (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
            t.ended_ = true;
        return 0;
    }

    static int onClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode,
                       void* user) {
        H2Tunnel& t = self(user);
        if (streamId != t.streamId_)
            return 0;
        // A reset after a complete response does not count as a failure, since the download is
        // whole.
        t.closed_ = true;
        if (errorCode != NGHTTP2_NO_ERROR && !t.ended_)
            t.failed_ = true;  // reset by the server
        return 0;
    }

    static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
        H2Tunnel& t = self(user);
        const std::size_t n = std::min(length, t.unsent());
        if (n > 0) {
            std::memcpy(buf, t.outgoing_.data() + t.outgoingPos_, n);
            t.outgoingPos_ += n;
            if (t.outgoingPos_ == t.outgoing_.size()) {
                t.outgoing_.clear();
                t.outgoingPos_ = 0;
            }
        }
        // unsent() is read again after the copy, so the last queued bytes and the end flag share a
        // frame. With nothing to send and no end requested, DEFERRED parks the stream until send()
        // or endRequest() resumes it.
        if (t.unsent() == 0 && t.endRequested_)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (n == 0)
            return NGHTTP2_ERR_DEFERRED;
        return static_cast<ssize_t>(n);
    }
};

H2Tunnel::H2Tunnel(const Request& request) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0)
        throw std::runtime_error("nghttp2 cannot allocate");
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::onClose);
    // The window opens as the reader takes bytes, so what waits here stays within kWindow.
    nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session* session = nullptr;
    const int rc = nghttp2_session_client_new2(&session, callbacks, this, option);
    // The session has taken what it needs from both, so they are freed before rc is checked and
    // neither leaks on a throw.
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (rc != 0)
        throw std::runtime_error("nghttp2 cannot start a session");
    session_.reset(session);

    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
    };
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
    // The SETTINGS value applies to streams only; the connection's window starts at 65,535 bytes
    // and is raised separately.
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kWindow);

    std::vector<nghttp2_nv> nva;
    // nva keeps raw pointers into the strings until the submit below copies them, so the arguments
    // must be long-lived strings. A literal would become a temporary that dies right after the
    // call to add.
    auto add = [&](const std::string& name, const std::string& value) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                       name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                             kPath = ":path";
    // HTTP/2 requires the pseudo-headers before the regular fields.
    add(kMethod, request.method);
    add(kScheme, request.scheme);
    add(kAuthority, request.authority);
    add(kPath, request.path);
    for (const auto& [name, value] : request.headers)
        add(name, value);
    nghttp2_data_provider body{};
    body.read_callback = &Callbacks::readBody;
    streamId_ = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &body, this);
    if (streamId_ < 0)
        throw std::runtime_error("nghttp2 refused the request");
}

H2Tunnel::~H2Tunnel() = default;

bool H2Tunnel::receive(std::span<const std::uint8_t> in) {
    if (failed_)
        return false;
    const ssize_t n = nghttp2_session_mem_recv(native(session_), in.data(), in.size());
    // nghttp2 takes the whole input unless a callback pauses it, which none here does, so a short
    // count is treated as a broken connection too.
    if (n < 0 || static_cast<std::size_t>(n) != in.size())
        failed_ = true;
    return !failed_;
}

bool H2Tunnel::takeOutput(std::vector<std::uint8_t>& out) {
    bool any = false;
    for (;;) {
        const std::uint8_t* data = nullptr;
        // The pointer stays valid only until the next call into the session, so each chunk is
        // copied out at once.
        const ssize_t n = nghttp2_session_mem_send(native(session_), &data);
        if (n < 0) {
            failed_ = true;
            break;
        }
        if (n == 0)
            break;
        out.insert(out.end(), data, data + n);
        any = true;
    }
    // After a connection error the GOAWAY that just went out ends the session.
    if (!ended_ && nghttp2_session_want_read(native(session_)) == 0)
        failed_ = true;
    return any;
}

void H2Tunnel::send(std::span<const std::uint8_t> data) {
    if (data.empty() || endRequested_)
        return;
    outgoing_.insert(outgoing_.end(), data.begin(), data.end());
    // Resuming reports an error when the stream is not parked; that is normal while earlier bytes
    // still wait, so the result is ignored.
    nghttp2_session_resume_data(native(session_), streamId_);
}

void H2Tunnel::endRequest() {
    if (endRequested_)
        return;
    endRequested_ = true;
    nghttp2_session_resume_data(native(session_), streamId_);
}

std::string H2Tunnel::field(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (n == name)
            return v;
    return {};
}

std::size_t H2Tunnel::take(std::uint8_t* out, std::size_t n) {
    const std::size_t got = std::min(n, available());
    if (got == 0)
        return 0;
    std::memcpy(out, inbox_.data() + inboxPos_, got);
    inboxPos_ += got;
    if (inboxPos_ == inbox_.size()) {
        inbox_ = {};  // an idle tunnel holds no buffer
        inboxPos_ = 0;
    }
    // Credits the stream and connection windows. nghttp2 may queue a WINDOW_UPDATE, which goes out
    // with the next takeOutput().
    if (got > 0)
        nghttp2_session_consume(native(session_), streamId_, got);
    return got;
}

}  // namespace clash::codec
