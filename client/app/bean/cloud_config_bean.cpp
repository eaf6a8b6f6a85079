/*
 * Supplies the fallback cloud configuration, checks the addresses of a document before it is used,
 * and writes the cache text through the JSON mapping that the struct declares.
 */
#include "app/bean/cloud_config_bean.h"

#include "app/utils/utils.h"

#include <QCoreApplication>
#include <QUrl>

// The placeholder has no scheme or host, so addressProblem() would report "baseURL" for this very
// record.
CloudConfig CloudConfig::defaultConfig() {
    const QString placeholder = QStringLiteral("xxxxx");
    CloudConfig c;
    c.baseURL = c.baseDYURL = c.mainregisterURL = c.paymentURL = placeholder;
    c.telegramurl = c.kefuurl = c.websiteURL = c.ysxyurl = c.yhxyurl = placeholder;
    c.crisptoken = QString();
    c.disabletime = QStringLiteral("2026-10-01");
    c.message = QStringLiteral("OK");
    c.updateVersion = c.updateURL = c.updateContent = QStringLiteral("XX");
    c.code = 1;
    return c;
}

std::optional<QString> CloudConfig::addressProblem() const {
    const auto isWebAddress = [](const QString& text) {
        return isHttpAddress(QUrl(text, QUrl::StrictMode));
    };
    struct Field {
        const char* key;
        const QString* value;
        bool required;  // read by the client: must be an address, never empty
    };
    const QString none;
    // An unset or "XX" update address becomes empty, so the loop skips it as an optional field.
    const QString update = updateURL && *updateURL != QLatin1String("XX") ? *updateURL : none;
    const Field fields[] = {
        {"baseURL", &baseURL, true},        {"websiteURL", &websiteURL, true},
        {"baseDYURL", &baseDYURL, false},   {"mainregisterURL", &mainregisterURL, false},
        {"paymentURL", &paymentURL, false}, {"telegramurl", &telegramurl, false},
        {"kefuurl", &kefuurl, false},       {"ysxyurl", &ysxyurl, false},
        {"yhxyurl", &yhxyurl, false},       {"updateURL", &update, false},
    };
    // The first problem in table order is the one returned. An empty optional field passes, while
    // an empty baseURL or websiteURL goes on to the check and fails.
    for (const Field& field : fields) {
        if (!field.required && field.value->isEmpty()) {
            continue;
        }
        if (!isWebAddress(*field.value)) {
            // Both values are filled in by one arg() call, so a "%20" inside the address is not
            // taken for a placeholder; the address is cut to 200 characters.
            return QCoreApplication::translate("CloudConfig", "%1 不是 http 或 https 地址: %2")
                .arg(QString::fromLatin1(field.key), field.value->left(200));
        }
    }
    return std::nullopt;
}

QByteArray CloudConfig::toCacheText() const {
    return JsonMapping::dumpCompact(JsonMapping::toJson(*this));
}
