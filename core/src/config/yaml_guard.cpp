#include "config/yaml_guard.h"

#include "outbound/outbound.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <unordered_map>
#include <vector>

namespace clash {

namespace {

struct LimitBroken {
    std::string message;
};

class BoundsScanner final : public YAML::EventHandler {
public:
    explicit BoundsScanner(const YamlLimits& limits) : limits_(limits) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor); }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = sizes_.find(anchor);
        add(it == sizes_.end() ? 1 : it->second);
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string&) override {
        leaf(anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnSequenceEnd() override { closeFrame(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor);
    }
    void OnMapEnd() override { closeFrame(); }

private:
    struct Frame {
        std::uint64_t count;
        YAML::anchor_t anchor;
    };

    void add(std::uint64_t n) {
        total_ += n;
        if (!stack_.empty())
            stack_.back().count += n;
        if (total_ > limits_.maxExpandedNodes)
            throw LimitBroken{"the profile expands to more than " +
                              std::to_string(limits_.maxExpandedNodes) +
                              " nodes (too many aliases)"};
    }
    void leaf(YAML::anchor_t anchor) {
        add(1);
        if (anchor != YAML::NullAnchor)
            sizes_[anchor] = 1;
    }
    void open(const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (stack_.size() >= limits_.maxDepth)
            throw LimitBroken{"the profile nests deeper than " + std::to_string(limits_.maxDepth) +
                              " levels (line " + std::to_string(mark.line + 1) + ")"};
        total_ += 1;
        stack_.push_back({1, anchor});
    }
    void closeFrame() {
        if (stack_.empty())
            return;
        const Frame f = stack_.back();
        stack_.pop_back();
        if (f.anchor != YAML::NullAnchor)
            sizes_[f.anchor] = f.count;
        if (!stack_.empty())
            stack_.back().count += f.count;
    }

    const YamlLimits& limits_;
    std::uint64_t total_ = 0;
    std::vector<Frame> stack_;
    std::unordered_map<YAML::anchor_t, std::uint64_t> sizes_;
};

}  // namespace

YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits) {
    if (text.size() > limits.maxBytes)
        throw ConfigError("the profile is larger than " + std::to_string(limits.maxBytes) +
                          " bytes");
    try {
        {
            std::istringstream in{std::string(text)};
            YAML::Parser parser(in);
            BoundsScanner scanner(limits);
            while (parser.HandleNextDocument(scanner)) {
            }
        }
        return YAML::Load(std::string(text));
    } catch (const LimitBroken& e) {
        throw ConfigError(e.message);
    } catch (const YAML::Exception& e) {
        throw ConfigError("YAML error: " + std::string(e.what()));
    }
}

}  // namespace clash
