/*
 * Reads YAML through libyaml's events and stops with a ConfigError at the first limit broken.
 * readBoundedYaml drives the loop: BoundsCounter is consulted before the sink, so a sink receives
 * only events that passed. YamlNodeBuilder is a sink that keeps a stack of open collections and
 * turns the events into yaml-cpp nodes; checkYamlBounds uses a sink that ignores them.
 * loadBoundedYaml goes over the same text twice, first to check and then to build.
 */
#include "config/yaml_guard.h"
#include "config/config_error.h"

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace clash {

namespace {

// yaml_parser_delete frees what libyaml allocated inside the struct but not the struct itself,
// which came from new.
struct ParserDeleter {
    void operator()(yaml_parser_t* p) const {
        yaml_parser_delete(p);
        delete p;
    }
};

// Owns one libyaml event at a time. `valid` says whether it holds a parsed event, so reset can run
// before the first parse and again in the destructor without a second free.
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

    // An alias costs the stored size of its anchor in expanded nodes but only 1 in written nodes.
    // After `&a [x, y]` the size of a is 3, one for the list and two for its scalars, so `*a` adds
    // 3 to the total. A collection's name is stored when it closes, so an alias inside it finds
    // nothing unless the same name was defined before.
    void alias(const yaml_char_t* anchor, const yaml_mark_t& mark) {
        const auto it = sizes_.find(reinterpret_cast<const char*>(anchor));
        if (it == sizes_.end())
            throw ConfigError("the profile uses an undefined alias (" + lineText(mark) + ")");
        add(it->second, 1);
    }

    void open(const yaml_char_t* anchor, bool flow, const yaml_mark_t& mark) {
        // Tested before the push: with maxDepth 64 the 64th level still opens, and the 65th is
        // refused while the stack holds 64 frames.
        if (stack_.size() >= limits_.maxDepth)
            throw ConfigError("the profile nests deeper than " + std::to_string(limits_.maxDepth) +
                              " levels (" + lineText(mark) + ")");
        add(1, 1);
        Frame f;
        f.flow = flow;
        if (anchor != nullptr)
            f.anchor = reinterpret_cast<const char*>(anchor);
        // add ran before flowDepth_ rose, so it did not count an outermost flow collection;
        // starting flowNodes_ at 1 does. Inner ones only raise the depth. In `[a, [b]]` the count
        // goes 1, 2, 3, 4.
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
        // total_ only grows, so the limit covers the whole stream, documents after the first
        // included.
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

void readBoundedYaml(std::string_view text, const YamlLimits& limits, YamlEventSink& sink) {
    if (text.size() > limits.maxBytes)
        throw ConfigError("the profile is larger than " + std::to_string(limits.maxBytes) +
                          " bytes");
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
    if (yaml_parser_initialize(parser.get()) == 0) {
        // When initialisation fails libyaml has already freed its own buffers, so only the struct
        // is deleted and yaml_parser_delete is passed over.
        delete parser.release();
        throw std::bad_alloc();
    }
    // The parser keeps a pointer to the text and does not copy it, so `text` must stay alive until
    // the loop ends.
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    BoundsCounter counter(limits);
    Event e;
    for (;;) {
        // Frees the previous event: a sink that wants to keep text from an event must copy it
        // within onEvent.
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
        // Set only after a successful parse, so a failed one leaves nothing for reset to free.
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
        sink.onEvent(ev);
    }
}

void checkYamlBounds(std::string_view text, const YamlLimits& limits) {
    struct Ignore final : YamlEventSink {
        void onEvent(const yaml_event_t&) override {}
    } ignore;
    readBoundedYaml(text, limits, ignore);
}

// What has been built so far. YAML::Node is a handle, so the copies in `stack`, `anchors` and
// `root` refer to shared nodes, and members added through one copy are seen through the others.
struct YamlNodeBuilder::State {
    struct Frame {
        YAML::Node node;
        std::string anchor;
        std::optional<YAML::Node> key;  // mappings: a key read, its value not yet
    };
    YAML::Node root{YAML::NodeType::Null};
    bool started = false;
    bool done = false;
    std::vector<Frame> stack;
    std::unordered_map<std::string, YAML::Node> anchors;

    // Puts a node where it belongs: at the root when nothing is open, at the end of the innermost
    // sequence, or in the innermost mapping, where nodes come in turn as key and value. For `a: 1`
    // the first call stores "a" in `key`, and the second inserts the pair and clears it.
    void attach(const YAML::Node& node) {
        if (stack.empty()) {
            root = node;
            return;
        }
        Frame& f = stack.back();
        if (f.node.IsSequence()) {
            f.node.push_back(node);
        } else if (!f.key) {
            f.key = node;
        } else {
            f.node.force_insert(*f.key, node);  // as YAML::Load: no check for repeated keys
            f.key.reset();
        }
    }

    void define(const yaml_char_t* anchor, const YAML::Node& node) {
        if (anchor != nullptr)
            anchors[reinterpret_cast<const char*>(anchor)] = node;
    }
};

namespace {

// YAML 1.2's core schema nulls, as yaml-cpp reads them; only unquoted scalars can be null.
bool isNullScalar(const yaml_event_t& ev) {
    // A quoted or block scalar is text even when it reads "null".
    if (ev.data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
        return false;
    const std::string_view v(reinterpret_cast<const char*>(ev.data.scalar.value),
                             ev.data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

}  // namespace

YamlNodeBuilder::YamlNodeBuilder() : state_(std::make_unique<State>()) {}
YamlNodeBuilder::~YamlNodeBuilder() = default;

void YamlNodeBuilder::onEvent(const yaml_event_t& ev) {
    State& s = *state_;
    // Events of later documents are dropped here, though readBoundedYaml still checks their
    // bounds.
    if (s.done)
        return;
    switch (ev.type) {
        case YAML_DOCUMENT_START_EVENT:
            s.started = true;
            break;
        case YAML_DOCUMENT_END_EVENT:
            s.done = s.started;  // only the first document counts, as with YAML::Load
            break;
        case YAML_SCALAR_EVENT: {
            YAML::Node node =
                isNullScalar(ev)
                    ? YAML::Node(YAML::NodeType::Null)
                    : YAML::Node(std::string(reinterpret_cast<const char*>(ev.data.scalar.value),
                                             ev.data.scalar.length));
            s.define(ev.data.scalar.anchor, node);
            s.attach(node);
            break;
        }
        case YAML_ALIAS_EVENT: {
            const YAML::Node* node = anchored(reinterpret_cast<const char*>(ev.data.alias.anchor));
            if (node == nullptr)  // the bounds check refuses these first; kept for safety
                throw ConfigError("the profile uses an undefined alias (" +
                                  lineText(ev.start_mark) + ")");
            s.attach(*node);
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
            YAML::Node node(sequence ? YAML::NodeType::Sequence : YAML::NodeType::Map);
            // Attached to its parent before it is pushed: after the push, attach would take the
            // node for its own parent. It is still empty here, and the members that follow reach
            // the parent through the shared handle.
            s.attach(node);
            const yaml_char_t* anchor =
                sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
            s.stack.push_back({node, anchor ? reinterpret_cast<const char*>(anchor) : "", {}});
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            if (s.stack.empty())
                break;
            State::Frame f = std::move(s.stack.back());
            s.stack.pop_back();
            // Defined once complete, as the bounds check counts it: an alias inside its own
            // anchor is refused there.
            if (!f.anchor.empty())
                s.anchors[f.anchor] = f.node;
            break;
        }
        default:
            break;
    }
}

YAML::Node YamlNodeBuilder::root() const {
    return state_->root;
}

void YamlNodeBuilder::dropPendingKey() {
    if (!state_->stack.empty())
        state_->stack.back().key.reset();
}

// The pointer leads into the map. Adding other anchors does not move it, but it ends with the
// builder.
const YAML::Node* YamlNodeBuilder::anchored(const char* name) const {
    const auto it = state_->anchors.find(name);
    return it == state_->anchors.end() ? nullptr : &it->second;
}

YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits) {
    // A hostile document is refused before a single node is built; this reader serves small
    // documents (config.yaml, checks), where the second pass costs little. Profiles are read by
    // readProfile in one pass.
    checkYamlBounds(text, limits);
    // This pass checks the bounds again with a new counter, as readBoundedYaml has no unchecked
    // form.
    YamlNodeBuilder builder;
    readBoundedYaml(text, limits, builder);
    return builder.root();
}

}  // namespace clash
