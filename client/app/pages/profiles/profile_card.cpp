/*
 * Turns a profile record into the values a card displays and offers them as model roles. from()
 * fills the card once, against the `now` its caller passes, so the relative time and the expiry
 * level stay as they were until a new card is built. The usage figures and the expiry text are
 * instead worked out from the stored fields each time a role is read.
 */
#include "app/pages/profiles/profile_card.h"

#include "app/bean/profile_file_bean.h"
#include "app/bean/profile_url_bean.h"
#include "app/utils/clash_custom_messages.h"
#include "app/utils/utils.h"

double ProfileCard::usage() const {
    // Testing the total for zero or less keeps the division defined and gives an empty bar for a
    // negative total as well. A use of 3 with a total of 4 gives 0.75.
    if (!hasUsage() || *total <= 0) {
        return 0;
    }
    return static_cast<double>(*use) / static_cast<double>(*total);
}

bool ProfileCard::usageWarning() const {
    // The comparison is strict: 9 used of 10 gives no warning, 91 of 100 does.
    return usage() > kUsageWarning;
}

QString ProfileCard::usageText() const {
    if (!hasUsage()) {
        return {};
    }
    return dataformat(*use) + QLatin1Char('/') + dataformat(*total);
}

QString ProfileCard::expireText() const {
    return expire ? expire->toString(QStringLiteral("yyyy/MM/dd HH:mm")) : QString();
}

ProfileCard ProfileCard::from(const ProfileBase& profile, bool selected, bool loading,
                              const QDateTime& now) {
    ProfileCard card;
    card.file = profile.file;
    card.name = profile.name;
    card.kind = toWire(profile.type());
    card.timeText = RelativeTime::format(profile.time, RelativeTime::currentLocale(), now);
    card.showEditName = profile.showEditName;
    card.showEditSource = profile.showEditSource;
    card.selected = selected;
    card.loading = loading;
    if (const auto* url = dynamic_cast<const ProfileURL*>(&profile)) {
        card.source = url->url;
        if (url->userinfo) {
            const SubUserinfo& info = *url->userinfo;
            // A missing upload or download counts as 0. Use and total are set together, so
            // hasUsage() is true for any profile with user info, even one without a total; usage()
            // then gives 0.
            card.use = info.upload.value_or(0) + info.download.value_or(0);
            card.total = info.total.value_or(0);
            if (info.expire) {
                card.expire = QDateTime::fromSecsSinceEpoch(*info.expire);
                // A date in the past would also satisfy the next test, so this one has to come
                // first. With now at 10 May 12:00, an expiry at 13 May 12:00 is still ExpirySoon,
                // and one a second later stays ExpiryNormal.
                if (*card.expire <= now) {
                    card.expiryLevel = Expired;
                } else if (now.addDays(kExpiryWarningDays) >= *card.expire) {
                    card.expiryLevel = ExpirySoon;
                }
            }
        }
    } else if (const auto* local = dynamic_cast<const ProfileFile*>(&profile)) {
        card.source = local->path.value_or(QString());
    }
    return card;
}

// Rows are keyed by file and not by name, so two profiles may carry the same name and still be
// distinct cards.
ProfileCardModel::ProfileCardModel(QObject* parent)
    : KeyedListModel<ProfileCard>(
          {
              {"file", [](const ProfileCard& c) { return QVariant(c.file); }},
              {"name", [](const ProfileCard& c) { return QVariant(c.name); }},
              {"kind", [](const ProfileCard& c) { return QVariant(c.kind); }},
              {"source", [](const ProfileCard& c) { return QVariant(c.source); }},
              {"timeText", [](const ProfileCard& c) { return QVariant(c.timeText); }},
              {"hasUsage", [](const ProfileCard& c) { return QVariant(c.hasUsage()); }},
              {"usage", [](const ProfileCard& c) { return QVariant(c.usage()); }},
              {"usageWarning", [](const ProfileCard& c) { return QVariant(c.usageWarning()); }},
              {"usageText", [](const ProfileCard& c) { return QVariant(c.usageText()); }},
              {"expireText", [](const ProfileCard& c) { return QVariant(c.expireText()); }},
              {"expiryLevel", [](const ProfileCard& c) { return QVariant(c.expiryLevel); }},
              {"showEditName", [](const ProfileCard& c) { return QVariant(c.showEditName); }},
              {"showEditSource", [](const ProfileCard& c) { return QVariant(c.showEditSource); }},
              {"isUrl",
               [](const ProfileCard& c) { return QVariant(c.kind == QLatin1String("URL")); }},
              {"selected", [](const ProfileCard& c) { return QVariant(c.selected); }},
              {"loading", [](const ProfileCard& c) { return QVariant(c.loading); }},
          },
          [](const ProfileCard& c) { return c.file; }, parent) {}
