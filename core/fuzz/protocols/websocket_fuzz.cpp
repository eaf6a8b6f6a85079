// WebSocket as a server sends it, under arbitrary bytes and splits: the frame reader must
// fail cleanly or hand out no more payload than it took in, wherever the input is cut; an
// upgrade answer goes through the response-head reader.
#include "codec/http_connect.h"
#include "codec/websocket.h"

#include <cstdlib>

using namespace clash::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] * 29u;
    data += 1;
    size -= 1;
    ws::FrameReader reader;
    std::size_t taken = 0;
    std::size_t payload = 0;
    std::vector<std::uint8_t> pending;
    for (std::size_t at = 0; at < size; at += piece) {
        pending.insert(pending.end(), data + at, data + std::min(size, at + piece));
        // Called again after each control frame, as the stream does.
        while (!pending.empty()) {
            std::vector<std::uint8_t> buf = pending;
            const auto r = reader.process(buf.data(), buf.size());
            if (r.consumed > buf.size() || r.data > r.consumed)
                std::abort();
            if (r.invalid)
                return 0;
            taken += r.consumed;
            payload += r.data;
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(r.consumed));
            if (r.event == ws::FrameReader::Event::None && !pending.empty())
                std::abort();  // without an event everything offered is taken
            if (reader.controlPayload().size() > 125)
                std::abort();
        }
    }
    if (payload > taken)
        std::abort();

    HttpResponseHead head;
    std::size_t consumed = 0;
    if (head.feed({data, size}, consumed) == HttpResponseHead::Status::Done) {
        if (consumed > size)
            std::abort();
        (void)head.field("Sec-WebSocket-Accept");
    }
    return 0;
}
