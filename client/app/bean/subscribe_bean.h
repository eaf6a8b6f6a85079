// The signed-in user's subscription as the account API returns it.
#pragma once

#include "app/bean/json_mapping.h"

// The prices of one plan, held by PlanData. Each is a std::optional, so an absent price stays
// distinct from a price of 0; test for a value before using one.
struct PlanPrices {
    std::optional<qint64> monthly;
    std::optional<qint64> quarterly;
    std::optional<qint64> halfYearly;
    std::optional<qint64> yearly;
    std::optional<qint64> twoYearly;
    std::optional<qint64> threeYearly;
    std::optional<qint64> onetime;
    std::optional<qint64> resetTraffic;

    static constexpr const char* jsonName = "PlanPrices";
    // The strings are the JSON keys and are independent of the member names: halfYearly is bound
    // to "half_yearly". Renaming a member leaves the JSON alone, changing a string does not.
    static auto jsonFields() {
        using namespace JsonMapping;
        using P = PlanPrices;
        return std::make_tuple(
            optional("monthly", &P::monthly), optional("quarterly", &P::quarterly),
            optional("half_yearly", &P::halfYearly), optional("yearly", &P::yearly),
            optional("two_yearly", &P::twoYearly), optional("three_yearly", &P::threeYearly),
            optional("onetime", &P::onetime), optional("reset_traffic", &P::resetTraffic));
    }
};

// One plan, carried by SubscribeData::plan. Members bound with required() are plain values with a
// default, and those bound with optional() are std::optional; keep the declaration and the binding
// in step when changing either.
struct PlanData {
    qint64 id = 0;
    qint64 groupId = 0;
    qint64 transferEnable = 0;
    QString name;  // shown to the user
    std::optional<qint64> speedLimit;
    bool show = false;
    std::optional<qint64> sort;
    bool renew = false;
    std::optional<QString> content;
    std::optional<QString> resetTrafficMethod;
    std::optional<qint64> capacityLimit;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    // The object is bound as required while every price inside it is optional, so a plan can carry
    // prices with none of them set.
    PlanPrices prices;
    qint64 sell = 0;
    std::optional<qint64> deviceLimit;
    QList<QString> tags;

    static constexpr const char* jsonName = "PlanData";
    static auto jsonFields() {
        using namespace JsonMapping;
        using P = PlanData;
        // A new member needs an entry here too, since this tuple is what pairs a member with its
        // JSON key.
        return std::make_tuple(
            required("id", &P::id), required("group_id", &P::groupId),
            required("transfer_enable", &P::transferEnable), required("name", &P::name),
            optional("speed_limit", &P::speedLimit), required("show", &P::show),
            optional("sort", &P::sort), required("renew", &P::renew),
            optional("content", &P::content),
            optional("reset_traffic_method", &P::resetTrafficMethod),
            optional("capacity_limit", &P::capacityLimit), required("created_at", &P::createdAt),
            required("updated_at", &P::updatedAt), required("prices", &P::prices),
            required("sell", &P::sell), optional("device_limit", &P::deviceLimit),
            required("tags", &P::tags));
    }
};

struct SubscribeData {
    std::optional<qint64> planId;
    QString token;
    std::optional<qint64> expiredAt;  // seconds since the Unix epoch
    qint64 u = 0;
    qint64 d = 0;
    // Separate from PlanData::transferEnable, which uses the same key one level down; here it may
    // be absent, there it is a plain number.
    std::optional<qint64> transferEnable;
    QString email;
    QString uuid;
    std::optional<qint64> deviceLimit;
    std::optional<qint64> speedLimit;
    std::optional<qint64> nextResetAt;
    // Optional independently of planId: nothing in this struct ties the two together, so check
    // plan itself before reading it.
    std::optional<PlanData> plan;
    QString subscribeUrl;
    std::optional<qint64> resetDay;

    static constexpr const char* jsonName = "SubscribeData";
    static auto jsonFields() {
        using namespace JsonMapping;
        using S = SubscribeData;
        return std::make_tuple(
            optional("plan_id", &S::planId), required("token", &S::token),
            optional("expired_at", &S::expiredAt), required("u", &S::u), required("d", &S::d),
            optional("transfer_enable", &S::transferEnable), required("email", &S::email),
            required("uuid", &S::uuid), optional("device_limit", &S::deviceLimit),
            optional("speed_limit", &S::speedLimit), optional("next_reset_at", &S::nextResetAt),
            optional("plan", &S::plan), required("subscribe_url", &S::subscribeUrl),
            optional("reset_day", &S::resetDay));
    }
};

// The envelope around SubscribeData. Because data is a plain member, even a default-constructed
// response holds one, with empty strings and zeros, so its presence says nothing about success.
struct SubscribeResponse {
    QString status;
    QString message;
    SubscribeData data;
    std::optional<QString> error;

    static constexpr const char* jsonName = "SubscribeResponse";
    static auto jsonFields() {
        using namespace JsonMapping;
        using S = SubscribeResponse;
        return std::make_tuple(required("status", &S::status), required("message", &S::message),
                               required("data", &S::data), optional("error", &S::error));
    }
};
