// What one profile card shows, computed from the profile record: the kind, the relative time,
// the traffic bar and its text, the expiry line with its warning level, which buttons show, and
// whether the card is the active one or updating.
#pragma once

#include "app/bean/profile_base_bean.h"
#include "app/component/keyed_list_model.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct ProfileCard {
    // Expiry within this many days shows in the warning colour.
    static constexpr int kExpiryWarningDays = 3;
    // Usage above this fraction of the total shows in the warning colour.
    static constexpr double kUsageWarning = 0.9;

    enum ExpiryLevel { ExpiryNormal = 0, ExpirySoon = 1, Expired = 2 };

    QString file;
    QString name;
    QString kind;    // "URL" or "FILE"
    QString source;  // the subscription address or the imported file's path
    QString timeText;
    std::optional<qint64> use;
    std::optional<qint64> total;
    std::optional<QDateTime> expire;
    int expiryLevel = ExpiryNormal;
    bool showEditName = true;
    bool showEditSource = true;
    bool selected = false;
    bool loading = false;

    bool hasUsage() const { return use.has_value() && total.has_value(); }
    // use / total, 0 when the total is 0.
    double usage() const;
    bool usageWarning() const;
    QString usageText() const;   // "1.0 GB/10.0 GB", empty without usage
    QString expireText() const;  // "yyyy/MM/dd HH:mm", empty without expiry

    static ProfileCard from(const ProfileBase& profile, bool selected, bool loading,
                            const QDateTime& now);
};

// The cards of the profiles screen, keyed by file. Roles: file, name, kind, source, timeText,
// hasUsage, usage, usageWarning, usageText, expireText, expiryLevel, showEditName,
// showEditSource, isUrl, selected, loading.
class ProfileCardModel : public KeyedListModel<ProfileCard> {
    Q_OBJECT

public:
    explicit ProfileCardModel(QObject* parent = nullptr);
};
