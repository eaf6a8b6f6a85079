// The look of every screen: light or dark, as the user chose under "主题" (跟随系统 / 浅色 /
// 深色, a preference) or as the desktop asks when following it; and the few colours that carry
// meaning (good, warning, error, info, muted, panels), in shades readable on either background.
// The window binds Material's theme to `dark`; screens take these colours instead of fixed ones.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class Preferences;
class QQmlEngine;
class QJSEngine;

class Appearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // "system", "light" or "dark".
    Q_PROPERTY(QString theme READ theme NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QColor good READ good NOTIFY changed)
    Q_PROPERTY(QColor warning READ warning NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor info READ info NOTIFY changed)
    Q_PROPERTY(QColor muted READ muted NOTIFY changed)
    // A panel set off from the page (the log list), and the track of a progress bar or chart.
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)
    Q_PROPERTY(QColor track READ track NOTIFY changed)

public:
    static constexpr char kThemeKey[] = "theme";

    // `systemDark` answers whether the desktop asks for dark applications.
    Appearance(std::shared_ptr<Preferences> preferences, std::function<bool()> systemDark,
               QObject* parent = nullptr);
    // QML's Appearance is the one bound in the engine's module container.
    static Appearance* create(QQmlEngine* engine, QJSEngine*);

    QString theme() const { return _theme; }
    bool dark() const { return _dark; }
    QColor good() const;
    QColor warning() const;
    QColor error() const;
    QColor info() const;
    QColor muted() const;
    QColor panel() const;
    QColor track() const;

    // Stores the choice and applies it at once; an unknown value changes nothing.
    Q_INVOKABLE void setTheme(const QString& theme);
    // Reads the desktop's choice again (it is watched; this is for the desktop's notices).
    void refreshSystem();

signals:
    void changed();

private:
    void update();

    std::shared_ptr<Preferences> _preferences;
    std::function<bool()> _systemDark;
    QString _theme;
    bool _dark = false;
};
