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
    template <class V>
    static ProxyEntry decodeEntry(const V& value);
    template <class V>
    static ProxyMap decode(const V& value);
    static Json encodeEntry(const ProxyEntry& entry);
    static Json encode(const ProxyMap& map);
};

// The same choice for the elements of a provider's proxy array, in the array's order.
struct ProviderProxiesConverter {
    template <class V>
    static QList<ProxyEntry> decode(const V& value);
    static Json encode(const QList<ProxyEntry>& list);
};

template <class V>
ProxyEntry ProxiesConverter::decodeEntry(const V& value) {
    using namespace JsonMapping;
    if (!isObject(value))
        throwWrongType("a proxy object", value);
    const auto type = findKey(value, "type");
    if (type && isString(*type) && fromWire<GroupType>(readText(*type)))
        return readRecord<Group>(value);
    return readRecord<Proxy>(value);
}

template <class V>
ProxyMap ProxiesConverter::decode(const V& value) {
    using namespace JsonMapping;
    if (!isObject(value))
        throwWrongType("an object of proxies", value);
    ProxyMap out;
    out.reserve(static_cast<qsizetype>(sizeOf(value)));
    eachMember(value, [&](std::string_view key, const V& entry) {
        try {
            out.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                       decodeEntry(entry));
        } catch (const JsonMappingError& e) {
            throw JsonMappingError("entry \"" + std::string(key) + "\": " + e.what());
        }
    });
    return out;
}

template <class V>
QList<ProxyEntry> ProviderProxiesConverter::decode(const V& value) {
    using namespace JsonMapping;
    if (!isArray(value))
        throwWrongType("a list of proxies", value);
    QList<ProxyEntry> out;
    out.reserve(static_cast<qsizetype>(sizeOf(value)));
    eachElement(value, [&](const V& entry) { out.append(ProxiesConverter::decodeEntry(entry)); });
    return out;
}

template <>
struct JsonMapping::JsonCodec<ProxyEntry> {
    template <class V>
    static std::optional<ProxyEntry> read(const V& j) {
        return ProxiesConverter::decodeEntry(j);
    }
    static Json write(const ProxyEntry& v) { return ProxiesConverter::encodeEntry(v); }
};

template <>
struct JsonMapping::JsonCodec<ProxyMap> {
    template <class V>
    static std::optional<ProxyMap> read(const V& j) {
        return ProxiesConverter::decode(j);
    }
    static Json write(const ProxyMap& v) { return ProxiesConverter::encode(v); }
};

struct Proxies {
    ProxyMap proxies;

    static constexpr const char* jsonName = "Proxies";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("proxies", &Proxies::proxies));
    }
};
