// A proxy group of the core's listing, with its members in the core's order.
#pragma once

#include "app/bean/history_bean.h"

struct Group {
    QString name;
    GroupType type = GroupType::Selector;
    QList<QString> all;  // member names in the core's order
    QString now;         // the currently chosen member
    QList<History> history;

    static constexpr const char* jsonName = "Group";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("name", &Group::name), required("type", &Group::type),
                               required("all", &Group::all), required("now", &Group::now),
                               keep("history", &Group::history));
    }
    friend bool operator==(const Group&, const Group&) = default;
};
