/*
 * Translates proxy listings between JSON and typed entries. Both decoders, one for a keyed object
 * and one for an array, pass each element to decodeEntry, which settles its kind; encoding goes
 * back through encodeEntry.
 */
#include "app/bean/proxies_bean.h"

// Each alternative of the variant needs a `name` of the same type, since std::visit allows only
// one return type.
QString entryName(const ProxyEntry& entry) {
    return std::visit([](const auto& item) { return item.name; }, entry);
}

ProxyEntry ProxiesConverter::decodeEntry(const Json& value) {
    using namespace JsonMapping;
    if (!value.is_object())
        throwWrongType("a proxy object", value);
    const Json* type = member(value, "type");
    // readWire serves only as a test here: a type text it does not recognise is no error at this
    // point and leads to the Proxy branch.
    if (type && type->is_string() && readWire<GroupType>(*type))
        return readRecord<Group>(value);
    return readRecord<Proxy>(value);
}

ProxyMap ProxiesConverter::decode(const Json& value) {
    using namespace JsonMapping;
    const JsonObject* object = value.if_object();
    if (!object)
        throwWrongType("an object of proxies", value);
    ProxyMap out;
    out.reserve(static_cast<qsizetype>(object->size()));
    for (const auto& entry : *object) {
        const boost::json::string_view key = entry.key();
        try {
            out.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                       decodeEntry(entry.value()));
        } catch (const JsonMappingError& e) {
            // One bad entry fails the whole listing, so its key is put in front of the message: a
            // fault under "A" reads `entry "A": ` and then the original text.
            throw JsonMappingError("entry \"" + std::string(key) + "\": " + e.what());
        }
    }
    return out;
}

QList<ProxyEntry> ProviderProxiesConverter::decode(const Json& value) {
    using namespace JsonMapping;
    const JsonArray* array = value.if_array();
    if (!array)
        throwWrongType("a list of proxies", value);
    QList<ProxyEntry> out;
    out.reserve(static_cast<qsizetype>(array->size()));
    // An error from an element passes through as thrown, without its position in the list.
    for (const Json& entry : *array)
        out.append(ProxiesConverter::decodeEntry(entry));
    return out;
}

Json ProxiesConverter::encodeEntry(const ProxyEntry& entry) {
    return std::visit([](const auto& item) { return JsonMapping::writeRecord(item); }, entry);
}

Json ProxiesConverter::encode(const ProxyMap& map) {
    JsonObject out;
    out.reserve(static_cast<size_t>(map.size()));
    // The key comes from the map and not from the entry's own name, so the two may differ and
    // still be written back as stored.
    for (const auto& [key, entry] : map)
        out[key.toStdString()] = encodeEntry(entry);
    return out;
}

Json ProviderProxiesConverter::encode(const QList<ProxyEntry>& list) {
    JsonArray out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const ProxyEntry& entry : list)
        out.push_back(ProxiesConverter::encodeEntry(entry));
    return out;
}
