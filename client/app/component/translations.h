// The language of every text a user sees: Chinese, the texts the sources are written in, or
// English from the program's catalogue (":/i18n/orvane_en.qm"), as the user chose under "语言"
// (跟随系统 / 简体中文 / English, a preference; Chinese until chosen) or as the system's
// languages say when following it. Switching applies at once: the QML engine re-evaluates its texts
// and `changed` tells the screens' states to announce theirs. Console lines are never translated.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QString>
#include <QStringList>

#include <memory>

class Preferences;
class QJSEngine;
class QTranslator;

class Translations : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // "system", "zh_CN" or "en".
    Q_PROPERTY(QString language READ language NOTIFY changed)
    // What is shown: "zh_CN" or "en".
    Q_PROPERTY(QString effective READ effective NOTIFY changed)

public:
    static constexpr char kLanguageKey[] = "language";

    // `systemLanguages`: the system's user-interface languages, most wanted first.
    Translations(std::shared_ptr<Preferences> preferences, QStringList systemLanguages,
                 QObject* parent = nullptr);
    ~Translations() override;
    static Translations* create(QQmlEngine* engine, QJSEngine*);

    QString language() const { return _language; }
    QString effective() const;
    // The key of the relative-time texts for the language shown ("zh_cn" or "en").
    QString relativeTimeLocale() const;

    // Installs the catalogues of the language shown (and Qt's own Chinese texts for Chinese).
    void apply();
    // The engine whose texts follow a switch.
    void setEngine(QQmlEngine* engine) { _engine = engine; }

    // Stores the choice and applies it; an unknown value changes nothing.
    Q_INVOKABLE void setLanguage(const QString& language);

signals:
    void changed();

private:
    void removeTranslators();

    std::shared_ptr<Preferences> _preferences;
    QStringList _systemLanguages;
    QString _language;
    QList<QTranslator*> _installed;
    QPointer<QQmlEngine> _engine;
};
