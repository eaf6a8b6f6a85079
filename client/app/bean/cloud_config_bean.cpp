/*
 * Provides the fallback cloud configuration and the compact cache text, which follows the field
 * table in CloudConfig::jsonFields.
 */
#include "app/bean/cloud_config_bean.h"

CloudConfig CloudConfig::defaultConfig() {
    const QString placeholder = QStringLiteral("xxxxx");
    CloudConfig c;
    c.baseURL = c.baseDYURL = c.mainregisterURL = c.paymentURL = placeholder;
    c.telegramurl = c.kefuurl = c.websiteURL = c.ysxyurl = c.yhxyurl = placeholder;
    c.crisptoken = QString();
    c.disabletime = QStringLiteral("2026-10-01");
    c.message = QStringLiteral("OK");
    c.updateVersion = c.updateURL = c.updateContent = QStringLiteral("XX");
    // The fallback carries the valid mark too, so checking the code alone cannot tell it from a
    // fetched document.
    c.code = 1;
    return c;
}

QByteArray CloudConfig::toCacheText() const {
    return JsonMapping::dumpCompact(JsonMapping::toJson(*this));
}
