// Loads YAML from outside with bounds. The text is read with libyaml's event API, which looks
// ahead only a bounded window: nesting, node counts (as they would be after following every
// alias) and the size of one flow collection are checked while reading, and a hostile document
// is refused after reading no further than the bound it breaks. The same events build the
// document (yaml-cpp nodes serve only as its container: its own parser is several times slower
// and would expand aliases without limit).
#pragma once

#include "config/yaml_limits.h"

#include <yaml-cpp/node/node.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

struct yaml_event_s;

namespace clash {

// Throws ConfigError with a message saying which bound was broken or where the syntax is wrong.
YAML::Node loadBoundedYaml(std::string_view text, const YamlLimits& limits = {});

// Checks `text` against `limits` without building a document; throws as loadBoundedYaml does.
void checkYamlBounds(std::string_view text, const YamlLimits& limits = {});

// Takes the events of a document that passed every bound so far.
class YamlEventSink {
public:
    virtual void onEvent(const yaml_event_s& event) = 0;

protected:
    ~YamlEventSink() = default;
};

// Reads `text` event by event, checking `limits`, and hands each event to `sink`; throws as
// loadBoundedYaml does.
void readBoundedYaml(std::string_view text, const YamlLimits& limits, YamlEventSink& sink);

// Builds yaml-cpp nodes from the events of the first document, as YAML::Load would: plain "~",
// "null" and empty scalars are null, a repeated key is kept (lookups find the first), aliases
// share the anchored node.
class YamlNodeBuilder final : public YamlEventSink {
public:
    YamlNodeBuilder();
    ~YamlNodeBuilder();
    void onEvent(const yaml_event_s& event) override;
    // The document; a null node when it had none.
    YAML::Node root() const;
    // Forgets a mapping key that was read and waits for the next key instead: a caller that
    // takes a key's value itself (the profile's rules) leaves it out of the document this way.
    void dropPendingKey();
    // The scalar an alias names, when it names one.
    const YAML::Node* anchored(const char* name) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace clash
