// One delay measurement of a proxy, as the core's controller reports it.
#pragma once

#include "app/bean/json_mapping.h"

struct History {
    QString time;      // the core's time stamp, as sent
    qint64 delay = 0;  // milliseconds; 0 means the test failed

    static constexpr const char* jsonName = "History";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("time", &History::time),
                               required("delay", &History::delay));
    }
    friend bool operator==(const History&, const History&) = default;
};
