// One row of the proxies screen: a member of a group as the screen shows it.
#pragma once

#include <QString>

struct ProxieShow {
    QString name;
    QString subTitle;   // the proxy's kind, or a group's kind and its current member
    qint64 delay = -1;  // the last recorded delay in ms; 0 a failed test, -1 none recorded

    friend bool operator==(const ProxieShow&, const ProxieShow&) = default;
};
