// One traffic sample of the core: bytes per second in each direction.
#pragma once

#include "app/bean/json_mapping.h"

struct NetSpeed {
    qint64 up = 0;
    qint64 down = 0;

    static constexpr const char* jsonName = "NetSpeed";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(keep("up", &NetSpeed::up), keep("down", &NetSpeed::down));
    }
    friend bool operator==(const NetSpeed&, const NetSpeed&) = default;
};
