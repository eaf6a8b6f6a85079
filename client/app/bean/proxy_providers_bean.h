// The core's provider listing: a map from provider name to Provider.
#pragma once

#include "app/bean/provider_bean.h"

struct ProxyProviders {
    OrderedMap<Provider> providers;

    static constexpr const char* jsonName = "ProxyProviders";
    static auto jsonFields() {
        using namespace JsonMapping;
        return std::make_tuple(required("providers", &ProxyProviders::providers));
    }
};
