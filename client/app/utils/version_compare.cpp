/*
 * Reduces each version to three numbers and compares them from left to right; the first difference
 * decides. So 1.10.0 is newer than 1.9.9, since 10 exceeds 9.
 */
#include "app/utils/version_compare.h"

#include "app/utils/build_settings.h"

#include <QStringList>

#include <array>

namespace {

std::array<qint64, 3> firstThreeNumbers(const QString& version) {
    QString text = version.toLower();
    text.remove(QLatin1Char('v'));
    std::array<qint64, 3> numbers{0, 0, 0};
    const QStringList pieces = text.split(QLatin1Char('.'));
    for (int i = 0; i < 3 && i < pieces.size(); ++i) {
        bool ok = false;
        const qint64 n = pieces[i].toLongLong(&ok, 10);
        // "3-beta" does not parse as a whole, so "1.2.3-beta" becomes 1, 2, 0; missing pieces keep
        // their initial 0.
        numbers[static_cast<size_t>(i)] = ok ? n : 0;
    }
    return numbers;
}

}  // namespace

bool isNewerVersion(const QString& latest, const QString& current) {
    const auto a = firstThreeNumbers(latest);
    const auto b = firstThreeNumbers(current);
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return a[i] > b[i];
        }
    }
    // Equal versions are not newer; "1.2" and "v1.2.0" compare equal.
    return false;
}

QString ownVersion() {
    return QString::fromLatin1(BuildSettings::appVersion);
}
