// Traffic and expiry of a subscription, from its "subscription-userinfo" header.
#pragma once

#include "app/bean/json_mapping.h"

struct SubUserinfo {
    std::optional<qint64> upload;    // bytes sent
    std::optional<qint64> download;  // bytes received
    std::optional<qint64> total;     // bytes allowed
    std::optional<qint64> expire;    // seconds since the epoch

    // Parses "upload=1; download=2; total=10; expire=100". Keys are case-sensitive; unknown keys,
    // parts without "=" and values that are not decimal integers are skipped; a key seen again
    // replaces the earlier value. Never fails.
    static SubUserinfo formHString(const QString& text);

    static constexpr const char* jsonName = "SubUserinfo";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(
            optional("upload", &SubUserinfo::upload), optional("download", &SubUserinfo::download),
            optional("total", &SubUserinfo::total), optional("expire", &SubUserinfo::expire));
    }
    friend bool operator==(const SubUserinfo&, const SubUserinfo&) = default;
};
