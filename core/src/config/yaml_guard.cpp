#include "config/yaml_guard.h"

#include "outbound/outbound.h"

#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {

namespace {

// A read-only stream over the caller's text, so yaml-cpp does not need a second copy of a
// document that may be 16 MiB.
class ViewBuffer final : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only ever read
        setg(begin, begin, begin + text.size());
    }
};

struct ParserDeleter {
    void operator()(yaml_parser_t* p) const {
        yaml_parser_delete(p);
        delete p;
    }
};

struct Event {
    yaml_event_t event{};
    bool valid = false;
    ~Event() { reset(); }
    void reset() {
        if (valid)
            yaml_event_delete(&event);
        valid = false;
    }
};

std::string lineText(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1);
}

// Counts nodes as the document would have them after following every alias, and checks each
// bound as the events come, so reading stops at the first one broken.
class BoundsCounter {
public:
    explicit BoundsCounter(const YamlLimits& limits) : limits_(limits) {}

    void scalar(const yaml_char_t* anchor) {
        add(1, 1);
        if (anchor != nullptr)
            define(anchor, 1);
    }

    void alias(const yaml_char_t* anchor, const yaml_mark_t& mark) {
        const auto it = sizes_.find(reinterpret_cast<const char*>(anchor));
        if (it == sizes_.end())
            throw ConfigError("the profile uses an undefined alias (" + lineText(mark) + ")");
        add(it->second, 1);
    }

    void open(const yaml_char_t* anchor, bool flow, const yaml_mark_t& mark) {
        if (stack_.size() >= limits_.maxDepth)
            throw ConfigError("the profile nests deeper than " + std::to_string(limits_.maxDepth) +
                              " levels (" + lineText(mark) + ")");
        add(1, 1);
        Frame f;
        f.flow = flow;
        if (anchor != nullptr)
            f.anchor = reinterpret_cast<const char*>(anchor);
        if (flow && flowDepth_++ == 0)
            flowNodes_ = 1;
        stack_.push_back(std::move(f));
    }

    void close() {
        if (stack_.empty())
            return;
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.flow)
            --flowDepth_;
        if (!f.anchor.empty())
            define(reinterpret_cast<const yaml_char_t*>(f.anchor.c_str()), f.count);
        if (!stack_.empty())
            stack_.back().count += f.count;
    }

private:
    struct Frame {
        std::uint64_t count = 1;  // the collection itself and everything below it, expanded
        std::string anchor;
        bool flow = false;
    };

    // `expanded` nodes as seen through aliases, `written` as they appear in the text.
    void add(std::uint64_t expanded, std::uint64_t written) {
        total_ += expanded;
        if (!stack_.empty())
            stack_.back().count += expanded;
        if (total_ > limits_.maxExpandedNodes)
            throw ConfigError("the profile expands to more than " +
                              std::to_string(limits_.maxExpandedNodes) +
                              " nodes (too many aliases)");
        if (flowDepth_ > 0) {
            flowNodes_ += written;
            if (flowNodes_ > limits_.maxFlowNodes)
                throw ConfigError("a [...] or {...} collection in the profile holds more than " +
                                  std::to_string(limits_.maxFlowNodes) + " entries");
        }
    }

    void define(const yaml_char_t* anchor, std::uint64_t size) {
        if (++anchorsDefined_ > kMaxAnchors)
            throw ConfigError("the profile defines more than " + std::to_string(kMaxAnchors) +
                              " anchors");
        sizes_[reinterpret_cast<const char*>(anchor)] = size;
    }

    // Anchors are for sharing a few blocks; a table of millions would itself cost memory.
    static constexpr std::uint64_t kMaxAnchors = 10'000;

    const YamlLimits& limits_;
    std::uint64_t total_ = 0;
    std::uint64_t flowNodes_ = 0;
    std::size_t flowDepth_ = 0;
    std::uint64_t anchorsDefined_ = 0;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, std::uint64_t> sizes_;
};

}  // namespace

void checkYamlBounds(std::string_view text, const YamlLimits& limits) {
    if (text.size() > limits.maxBytes)
        throw ConfigError("the profile is larger than " + std::to_string(limits.maxBytes) +
                          " bytes");
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
    if (yaml_parser_initialize(parser.get()) == 0) {
        delete parser.release();
        throw std::bad_alloc();
    }
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    BoundsCounter counter(limits);
    Event e;
    for (;;) {
        e.reset();
        if (yaml_parser_parse(parser.get(), &e.event) == 0) {
            const yaml_parser_t& p = *parser;
            if (p.error == YAML_MEMORY_ERROR)
                throw std::bad_alloc();
            std::string what = p.problem != nullptr ? p.problem : "malformed document";
            if (p.context != nullptr)
                what = std::string(p.context) + ": " + what;
            throw ConfigError("YAML error: " + what + " (" + lineText(p.problem_mark) + ")");
        }
        e.valid = true;
        const yaml_event_t& ev = e.event;
        switch (ev.type) {
            case YAML_STREAM_END_EVENT:
                return;
            case YAML_SCALAR_EVENT:
                counter.scalar(ev.data.scalar.anchor);
                break;
            case YAML_ALIAS_EVENT:
                counter.alias(ev.data.alias.anchor, ev.start_mark);
                break;
            case YAML_SEQUENCE_START_EVENT:
                counter.open(ev.data.sequence_start.anchor,
                             ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE,
                             ev.start_mark);
                break;
            case YAML_MAPPING_START_EVENT:
                counter.open(ev.data.mapping_start.anchor,
                             ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE, ev.start_mark);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                counter.close();
                break;
            default:
                break;
        }
    }
}

YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits) {
    checkYamlBounds(text, limits);
    try {
        ViewBuffer buffer(text);
        std::istream in(&buffer);
        return YAML::Load(in);
    } catch (const YAML::Exception& e) {
        throw ConfigError("YAML error: " + std::string(e.what()));
    }
}

}  // namespace clash
