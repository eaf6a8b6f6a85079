// The core's proxy listing: a map from name to a proxy or a group, in the core's key order.
#pragma once

#include "app/bean/group_bean.h"
#include "app/bean/proxy_bean.h"

#include <variant>

using ProxyEntry = std::variant<Proxy, Group>;
using ProxyMap = OrderedMap<ProxyEntry>;

// The name of an entry, whichever kind it is.
QString entryName(const ProxyEntry& entry);

// Chooses the kind of each listing entry: an entry whose "type" is one of the GroupType wire
// values is a Group, any other (also one without "type") a Proxy.
struct ProxiesConverter {
    static ProxyEntry decodeEntry(const Json& value);
    static ProxyMap decode(const Json& value);
    static Json encodeEntry(const ProxyEntry& entry);
    static Json encode(const ProxyMap& map);
};

// The same choice for the elements of a provider's proxy array, in the array's order.
struct ProviderProxiesConverter {
    static QList<ProxyEntry> decode(const Json& value);
    static Json encode(const QList<ProxyEntry>& list);
};

template <>
struct JsonMapping::JsonCodec<ProxyEntry> {
    static std::optional<ProxyEntry> read(const Json& j) {
        return ProxiesConverter::decodeEntry(j);
    }
    static Json write(const ProxyEntry& v) { return ProxiesConverter::encodeEntry(v); }
};

template <>
struct JsonMapping::JsonCodec<ProxyMap> {
    static std::optional<ProxyMap> read(const Json& j) { return ProxiesConverter::decode(j); }
    static Json write(const ProxyMap& v) { return ProxiesConverter::encode(v); }
};

struct Proxies {
    ProxyMap proxies;

    static constexpr const char* jsonName = "Proxies";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("proxies", &Proxies::proxies));
    }
    friend bool operator==(const Proxies&, const Proxies&) = default;
};
