#include "app/bean/proxies_bean.h"

QString entryName(const ProxyEntry& entry) {
    return std::visit([](const auto& item) { return item.name; }, entry);
}

Json ProxiesConverter::encodeEntry(const ProxyEntry& entry) {
    return std::visit([](const auto& item) { return JsonMapping::writeRecord(item); }, entry);
}

Json ProxiesConverter::encode(const ProxyMap& map) {
    Json out = Json::object();
    for (const auto& [key, entry] : map)
        out[key.toStdString()] = encodeEntry(entry);
    return out;
}

Json ProviderProxiesConverter::encode(const QList<ProxyEntry>& list) {
    Json out = Json::array();
    for (const ProxyEntry& entry : list)
        out.push_back(ProxiesConverter::encodeEntry(entry));
    return out;
}
