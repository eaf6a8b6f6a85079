// The TUN part of the core's settings.
#pragma once

#include "app/bean/json_mapping.h"

struct Tun {
    std::optional<bool> enable;

    static constexpr const char* jsonName = "Tun";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(optional("enable", &Tun::enable));
    }
    friend bool operator==(const Tun&, const Tun&) = default;
};
