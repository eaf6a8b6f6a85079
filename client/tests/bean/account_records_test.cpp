// Records of the account API and the cloud configuration.
#include "app/bean/cloud_config_bean.h"
#include "app/bean/login_bean.h"
#include "app/bean/subscribe_bean.h"

#include "test_support.h"

namespace {

using JsonMapping::decode;

// The two keys left unset must still be written, and comparing a vector of names checks their
// order as well as their presence.
TEST(Login, RequestAlwaysCarriesItsFiveKeysInOrder) {
    LoginRequest request;
    request.email = QStringLiteral("user@example.com");
    request.password = QStringLiteral("secret");
    request.imei = QStringLiteral("device-1");
    const Json body = JsonMapping::toJson(request);
    std::vector<std::string> keys;
    for (const auto& entry : body.as_object())
        keys.emplace_back(entry.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "password", "recaptchaData", "inviteCode",
                                              "imei"}));
    EXPECT_EQ(body.at("recaptchaData"), "");
    EXPECT_EQ(body.at("inviteCode"), "");
}

// Covers a successful reply, a rejected one and an empty object, since each top-level field may be
// absent. Optional does not mean untyped: a string where "data" should hold an object still
// throws.
TEST(Login, ResponseFieldsAreAllOptional) {
    std::optional<LoginResponse> ok = decode<LoginResponse>(std::string_view(
        R"({"status": "success", "message": "操作成功",
          "data": {"token": "t0k", "auth_data": "Bearer abc", "is_admin": 0},
          "error": null})"));
    ASSERT_TRUE(ok && ok->data);
    EXPECT_EQ(ok->status, QStringLiteral("success"));
    EXPECT_EQ(ok->data->token, QStringLiteral("t0k"));
    EXPECT_EQ(ok->data->authData, QStringLiteral("Bearer abc"));
    // A JSON null reads as an empty optional, just like the missing "data" further down.
    EXPECT_FALSE(ok->error);

    std::optional<LoginResponse> failed = decode<LoginResponse>(std::string_view(
        R"({"status": "fail", "message": "邮箱或密码错误", "error": {"email": ["bad"]}})"));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->data);
    ASSERT_TRUE(failed->error);
    // The error detail stays generic JSON, so it is read by key and index instead of through
    // members.
    EXPECT_EQ(failed->error->at("email").at(0), "bad");

    EXPECT_TRUE(decode<LoginResponse>(std::string_view("{}")));
    EXPECT_THROW(decode<LoginResponse>(std::string_view(R"({"data": "token"})")), JsonMappingError);
}

// Sample reply with several irregular spots: "d" and "yearly" are numbers written as strings, some
// limits are null, "unknown_period" is an extra key, and "onetime" and "error" are absent. The
// tests below depend on these, so tidying the text would drop cases they check.
const char* kSubscribe = R"({
  "status": "success", "message": "操作成功",
  "data": {
    "plan_id": 3, "token": "abc", "expired_at": 1767225600, "u": 1024, "d": "2048",
    "transfer_enable": 107374182400, "email": "user@example.com", "uuid": "u-1",
    "device_limit": null, "speed_limit": null, "next_reset_at": 1764547200,
    "subscribe_url": "https://sub.example.com/api/v1/client/subscribe?token=abc",
    "reset_day": 15,
    "plan": {
      "id": 3, "group_id": 1, "transfer_enable": 100, "name": "月付套餐", "speed_limit": null,
      "show": true, "sort": 2, "renew": true, "content": "<p>说明</p>",
      "reset_traffic_method": null, "capacity_limit": null, "created_at": 1700000000,
      "updated_at": 1700000001, "sell": 1, "device_limit": 3, "tags": ["热门"],
      "prices": {"monthly": 1500, "quarterly": null, "half_yearly": 8000, "yearly": "15000",
                 "unknown_period": 1}
    }
  }
})";

TEST(Subscribe, ReadsTheServiceReply) {
    std::optional<SubscribeResponse> reply =
        decode<SubscribeResponse>(std::string_view(kSubscribe));
    ASSERT_TRUE(reply);
    const SubscribeData& data = reply->data;
    EXPECT_EQ(data.planId, 3);
    EXPECT_EQ(data.expiredAt, 1767225600);
    EXPECT_EQ(data.d, 2048);
    // 107374182400 is 100 * 1024^3 and does not fit in 32 bits, so this also checks the width of
    // the field.
    EXPECT_EQ(data.transferEnable, 107374182400);
    EXPECT_FALSE(data.deviceLimit);
    EXPECT_EQ(data.subscribeUrl,
              QStringLiteral("https://sub.example.com/api/v1/client/subscribe?token=abc"));
    ASSERT_TRUE(data.plan);
    EXPECT_EQ(data.plan->name, QStringLiteral("月付套餐"));
    EXPECT_EQ(data.plan->tags, QStringList({QStringLiteral("热门")}));
    EXPECT_EQ(data.plan->prices.monthly, 1500);
    EXPECT_FALSE(data.plan->prices.quarterly);
    EXPECT_EQ(data.plan->prices.halfYearly, 8000);
    EXPECT_EQ(data.plan->prices.yearly, 15000);
    // Absent from the reply, yet it reads the same as "quarterly", which is null there.
    EXPECT_FALSE(data.plan->prices.onetime);
    EXPECT_FALSE(reply->error);
}

// Removes one key at a time and expects the whole decode to fail, nested keys included. The paths
// must exist in kSubscribe and must not be empty, because the loop uses at() and back().
TEST(Subscribe, MissingRequiredKeysFail) {
    const Json full = JsonMapping::parse(kSubscribe);
    const std::vector<std::vector<std::string>> paths = {
        {"status"},
        {"message"},
        {"data"},
        {"data", "token"},
        {"data", "u"},
        {"data", "subscribe_url"},
        {"data", "plan", "name"},
        {"data", "plan", "prices"},
        {"data", "plan", "tags"},
        {"data", "plan", "show"},
    };
    for (const auto& path : paths) {
        // A fresh copy per path keeps removals from adding up; otherwise the first missing key
        // would make the later cases pass on its own.
        Json broken = full;
        Json* parent = &broken;
        // Walks to the object that holds the last key: for data, plan, name it stops at "plan" and
        // "name" is erased there; for a single key it stays at the root.
        for (size_t i = 0; i + 1 < path.size(); ++i)
            parent = &parent->at(path[i]);
        parent->as_object().erase(path.back());
        EXPECT_THROW(decode<SubscribeResponse>(broken), JsonMappingError) << path.back();
    }
    // A cached record written by the client reads back the same.
    std::optional<SubscribeResponse> reply = decode<SubscribeResponse>(full);
    ASSERT_TRUE(reply);
    std::optional<SubscribeData> cached = decode<SubscribeData>(JsonMapping::encode(reply->data));
    ASSERT_TRUE(cached && cached->plan);
    // "yearly" began as a string in the reply; after the round trip it is still 15000.
    EXPECT_EQ(cached->plan->prices.yearly, 15000);
    EXPECT_EQ(cached->subscribeUrl, reply->data.subscribeUrl);
}

// Pins the built-in record field by field. The two tests below start from the same record, so a
// changed default shows up in the exact text comparison too.
TEST(Cloud, DefaultRecord) {
    const CloudConfig c = CloudConfig::defaultConfig();
    EXPECT_EQ(c.baseURL, QStringLiteral("xxxxx"));
    EXPECT_EQ(c.websiteURL, QStringLiteral("xxxxx"));
    EXPECT_EQ(c.yhxyurl, QStringLiteral("xxxxx"));
    EXPECT_EQ(c.crisptoken, QString());
    EXPECT_EQ(c.disabletime, QStringLiteral("2026-10-01"));
    EXPECT_TRUE(c.banners.isEmpty());
    EXPECT_EQ(c.message, QStringLiteral("OK"));
    EXPECT_EQ(c.updateVersion, QStringLiteral("XX"));
    EXPECT_EQ(c.updateURL, QStringLiteral("XX"));
    EXPECT_EQ(c.updateContent, QStringLiteral("XX"));
    EXPECT_EQ(c.code, 1);
}

TEST(Cloud, CacheFormIsCompactWithAllKeysInOrder) {
    CloudConfig c = CloudConfig::defaultConfig();
    // An unset optional must be written as null, not left out, as "updateURL" shows in the
    // expected text.
    c.updateURL.reset();
    c.banners = {QStringLiteral("a")};
    const QByteArray text = c.toCacheText();
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(
        text,
        QByteArray(R"({"baseURL":"xxxxx","baseDYURL":"xxxxx","mainregisterURL":"xxxxx",)"
                   R"("paymentURL":"xxxxx","telegramurl":"xxxxx","kefuurl":"xxxxx",)"
                   R"("websiteURL":"xxxxx","crisptoken":"","ysxyurl":"xxxxx","yhxyurl":"xxxxx",)"
                   R"("disabletime":"2026-10-01","banners":["a"],"message":"OK",)"
                   R"("updateVersion":"XX","updateURL":null,"updateContent":"XX","code":1})"));
    // Reading the text back must restore an equal record, the unset field included.
    EXPECT_EQ(decode<CloudConfig>(text), c);
}

TEST(Cloud, DocumentsMissingKeysOrWithWrongTypesFail) {
    const Json full = JsonMapping::parse(CloudConfig::defaultConfig().toCacheText());
    for (const char* key : {"baseURL", "websiteURL", "crisptoken", "banners", "message", "code"}) {
        Json broken = full;
        broken.as_object().erase(key);
        EXPECT_THROW(decode<CloudConfig>(broken), JsonMappingError) << key;
    }
    // Update fields may be null or absent: there is one of each here, and the document still
    // decodes.
    Json nullUpdate = full;
    nullUpdate.at("updateVersion") = nullptr;
    nullUpdate.as_object().erase("updateContent");
    EXPECT_TRUE(decode<CloudConfig>(nullUpdate));
    Json wrongType = full;
    wrongType.at("code") = "one";
    EXPECT_THROW(decode<CloudConfig>(wrongType), JsonMappingError);
    Json banners = full;
    // A lone string is not accepted as a list of one.
    banners.at("banners") = "a";
    EXPECT_THROW(decode<CloudConfig>(banners), JsonMappingError);
}

}  // namespace
