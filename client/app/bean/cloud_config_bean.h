// The cloud configuration document: where the account API and the website live, and the
// newest client version. Keys are the field names exactly.
#pragma once

#include "app/bean/json_mapping.h"

struct CloudConfig {
    QString baseURL;
    QString baseDYURL;
    QString mainregisterURL;
    QString paymentURL;
    QString telegramurl;
    QString kefuurl;
    QString websiteURL;
    QString crisptoken;
    QString ysxyurl;
    QString yhxyurl;
    QString disabletime;
    QList<QString> banners;
    QString message;
    std::optional<QString> updateVersion;
    std::optional<QString> updateURL;
    std::optional<QString> updateContent;
    qint64 code = 0;  // 1 marks a valid document

    static constexpr const char* jsonName = "CloudConfig";
    static auto jsonFields() {
        using namespace JsonMapping;
        using C = CloudConfig;
        return std::make_tuple(
            required("baseURL", &C::baseURL), required("baseDYURL", &C::baseDYURL),
            required("mainregisterURL", &C::mainregisterURL),
            required("paymentURL", &C::paymentURL), required("telegramurl", &C::telegramurl),
            required("kefuurl", &C::kefuurl), required("websiteURL", &C::websiteURL),
            required("crisptoken", &C::crisptoken), required("ysxyurl", &C::ysxyurl),
            required("yhxyurl", &C::yhxyurl), required("disabletime", &C::disabletime),
            required("banners", &C::banners), required("message", &C::message),
            optional("updateVersion", &C::updateVersion), optional("updateURL", &C::updateURL),
            optional("updateContent", &C::updateContent), required("code", &C::code));
    }

    // The built-in record used when neither a fetched nor a cached document is available.
    // "XX" in the update fields means "no update information".
    static CloudConfig defaultConfig();

    // Why the document may not be used or cached, or nothing when it may: the account API's base
    // URL and the website must be http or https addresses with a host, and so must every other
    // address field that is filled in (an empty carried-only field names no address; an unset or
    // "XX" update address means no update). A document that sends the client or the user to a
    // "javascript:" or "file:" address, or to no host at all, is refused whole.
    std::optional<QString> addressProblem() const;

    // The cache file's form: one compact JSON object with all seventeen keys, unset ones null.
    QByteArray toCacheText() const;

    friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};
