// One line of the core's log stream. The core never sends a time; the client stamps each line
// when it arrives.
#pragma once

#include "app/bean/json_mapping.h"

struct LogData {
    std::optional<QDateTime> time;
    LogLevel type = LogLevel::info;
    QString payload;

    static constexpr const char* jsonName = "LogData";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(optional("time", &LogData::time), required("type", &LogData::type),
                               required("payload", &LogData::payload));
    }
};
