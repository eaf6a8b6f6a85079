// The written form of config.yaml: the file's own top-level keys in their order, with the
// client's settings merged in, one "key: value" line each, nested values inline, CR LF ends.
#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ConfigYaml {

// A top-level key with its value already in written form (for example "7890" or "\"Rule\"").
using Setting = std::pair<std::string, std::string>;

// The new file text: `existing` (the current file, if any) with each setting replacing the value
// of its key in place or appended after the other keys. A file whose top level is not a mapping
// contributes nothing. Throws std::runtime_error for text that is not valid YAML, or that
// nests or expands (through aliases) beyond sane limits.
QByteArray merge(const std::optional<QByteArray>& existing, const std::vector<Setting>& settings);

// A text between double quotes, escaped so that YAML reads back exactly `text`.
std::string quoted(const std::string& text);

}  // namespace ConfigYaml
