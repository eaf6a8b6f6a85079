// One proxy provider of the core. No controller call requests providers yet; the record is
// here so the listing can be read when one does.
#pragma once

#include "app/bean/proxies_bean.h"

template <>
struct JsonMapping::JsonCodec<QList<ProxyEntry>> {
    static std::optional<QList<ProxyEntry>> read(const Json& j) {
        return ProviderProxiesConverter::decode(j);
    }
    static Json write(const QList<ProxyEntry>& v) { return ProviderProxiesConverter::encode(v); }
};

struct Provider {
    QString name;
    QList<ProxyEntry> proxies;
    QString type;
    VehicleType vehicleType = VehicleType::HTTP;
    std::optional<QString> updatedAt;

    static constexpr const char* jsonName = "Provider";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(
            required("name", &Provider::name), required("proxies", &Provider::proxies),
            required("type", &Provider::type), required("vehicleType", &Provider::vehicleType),
            optional("updatedAt", &Provider::updatedAt));
    }
};
