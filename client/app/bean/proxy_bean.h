// A single proxy of the core's listing: any entry whose kind is not a group kind.
#pragma once

#include "app/bean/history_bean.h"

struct Proxy {
    QString name;
    std::optional<QString> type;  // the core's kind name as sent
    QList<History> history;

    static constexpr const char* jsonName = "Proxy";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("name", &Proxy::name), optional("type", &Proxy::type),
                               keep("history", &Proxy::history));
    }
    friend bool operator==(const Proxy&, const Proxy&) = default;
};
