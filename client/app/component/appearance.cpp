#include "app/component/appearance.h"

#include "app/pages/module_container.h"
#include "app/platform/preferences.h"

#include <QQmlEngine>

namespace {

bool isTheme(const QString& value) {
    return value == QLatin1String("system") || value == QLatin1String("light") ||
           value == QLatin1String("dark");
}

// Material's 800 shades on light pages, its 200-300 ones on dark pages.
QColor pick(bool dark, const char* onLight, const char* onDark) {
    return QColor(QString::fromLatin1(dark ? onDark : onLight));
}

}  // namespace

Appearance::Appearance(std::shared_ptr<Preferences> preferences, std::function<bool()> systemDark,
                       QObject* parent)
    : QObject(parent), _preferences(std::move(preferences)), _systemDark(std::move(systemDark)) {
    const QString stored =
        _preferences ? _preferences->getString(QString::fromLatin1(kThemeKey)).value_or(QString())
                     : QString();
    _theme = isTheme(stored) ? stored : QStringLiteral("system");
    update();
}

Appearance* Appearance::create(QQmlEngine* engine, QJSEngine*) {
    return ModuleContainer::resolve<Appearance>(engine);
}

QColor Appearance::good() const {
    return pick(_dark, "#2E7D32", "#81C784");
}
QColor Appearance::warning() const {
    return pick(_dark, "#FFA000", "#FFCA28");
}
QColor Appearance::error() const {
    return pick(_dark, "#E53935", "#EF9A9A");
}
QColor Appearance::info() const {
    return pick(_dark, "#1E88E5", "#64B5F6");
}
QColor Appearance::muted() const {
    return pick(_dark, "#757575", "#BDBDBD");
}
QColor Appearance::panel() const {
    return pick(_dark, "#F5F5F5", "#2A2A2A");
}
QColor Appearance::track() const {
    return pick(_dark, "#E0E0E0", "#4A4A4A");
}

void Appearance::setTheme(const QString& theme) {
    if (!isTheme(theme) || theme == _theme) {
        return;
    }
    if (_preferences) {
        _preferences->storeString(QString::fromLatin1(kThemeKey), theme,
                                  QStringLiteral("保存主题设置失败"));
    }
    _theme = theme;
    update();
    emit changed();  // the choice itself changed, even when the look did not
}

void Appearance::refreshSystem() {
    if (_theme == QLatin1String("system")) {
        const bool before = _dark;
        update();
        if (before != _dark) {
            emit changed();
        }
    }
}

void Appearance::update() {
    _dark = _theme == QLatin1String("dark") ||
            (_theme == QLatin1String("system") && _systemDark && _systemDark());
}
