#include "app/bean/proxies_bean.h"

QString entryName(const ProxyEntry& entry) {
  return std::visit([](const auto& item) { return item.name; }, entry);
}

ProxyEntry ProxiesConverter::decodeEntry(const Json& value) {
  if (!value.is_object()) JsonMapping::throwWrongType("a proxy object", value);
  auto type = value.find("type");
  if (type != value.end() && type->is_string() &&
      fromWire<GroupType>(QString::fromStdString(type->get_ref<const std::string&>()))) {
    return JsonMapping::readRecord<Group>(value);
  }
  return JsonMapping::readRecord<Proxy>(value);
}

ProxyMap ProxiesConverter::decode(const Json& value) {
  if (!value.is_object()) JsonMapping::throwWrongType("an object of proxies", value);
  ProxyMap out;
  out.reserve(static_cast<qsizetype>(value.size()));
  for (const auto& [key, entry] : value.items()) {
    try {
      out.insert(QString::fromStdString(key), decodeEntry(entry));
    } catch (const JsonMappingError& e) {
      throw JsonMappingError("entry \"" + key + "\": " + e.what());
    }
  }
  return out;
}

Json ProxiesConverter::encodeEntry(const ProxyEntry& entry) {
  return std::visit([](const auto& item) { return JsonMapping::writeRecord(item); }, entry);
}

Json ProxiesConverter::encode(const ProxyMap& map) {
  Json out = Json::object();
  for (const auto& [key, entry] : map) out[key.toStdString()] = encodeEntry(entry);
  return out;
}

QList<ProxyEntry> ProviderProxiesConverter::decode(const Json& value) {
  if (!value.is_array()) JsonMapping::throwWrongType("a list of proxies", value);
  QList<ProxyEntry> out;
  out.reserve(static_cast<qsizetype>(value.size()));
  for (const Json& entry : value) out.append(ProxiesConverter::decodeEntry(entry));
  return out;
}

Json ProviderProxiesConverter::encode(const QList<ProxyEntry>& list) {
  Json out = Json::array();
  for (const ProxyEntry& entry : list) out.push_back(ProxiesConverter::encodeEntry(entry));
  return out;
}
