/*
 * Keeps the user's language choice and makes the process show it. The constructor only reads the
 * stored choice; no translator is installed until apply() runs. effective() reduces the choice to
 * one of two languages, and apply() rebuilds translators, default locale and relative times from
 * that result. setLanguage() goes through apply() only when the result differs.
 */
#include "app/component/translations.h"

#include "app/pages/module_container.h"
#include "app/platform/preferences.h"
#include "app/utils/clash_custom_messages.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlEngine>
#include <QTranslator>

namespace {

// Guards both the stored value and setLanguage(). The match is exact, so "zh_cn", the
// relative-time key, is refused.
bool isLanguage(const QString& value) {
    return value == QLatin1String("system") || value == QLatin1String("zh_CN") ||
           value == QLatin1String("en");
}

}  // namespace

Translations::Translations(std::shared_ptr<Preferences> preferences, QStringList systemLanguages,
                           QObject* parent)
    : QObject(parent),
      _preferences(std::move(preferences)),
      _systemLanguages(std::move(systemLanguages)) {
    const QString stored =
        _preferences
            ? _preferences->getString(QString::fromLatin1(kLanguageKey)).value_or(QString())
            : QString();
    // Chinese unless the user chose otherwise: the program's own language.
    _language = isLanguage(stored) ? stored : QStringLiteral("zh_CN");
}

Translations::~Translations() {
    removeTranslators();
}

Translations* Translations::create(QQmlEngine* engine, QJSEngine*) {
    return ModuleContainer::resolve<Translations>(engine);
}

// An explicit choice wins without a look at the system. Under "system", the list {"fr-FR",
// "en-US", "zh-CN"} gives "en": French matches nothing and English comes before Chinese.
QString Translations::effective() const {
    if (_language != QLatin1String("system")) {
        return _language;
    }
    // The first of the system's languages that the program has: Chinese of any region and
    // script reads the Chinese texts; a system without Chinese first reads English.
    for (const QString& wanted : _systemLanguages) {
        if (wanted.startsWith(QLatin1String("zh"), Qt::CaseInsensitive)) {
            return QStringLiteral("zh_CN");
        }
        if (wanted.startsWith(QLatin1String("en"), Qt::CaseInsensitive)) {
            return QStringLiteral("en");
        }
    }
    // Reached when no entry matched: {"de-DE"} gives "en", while an empty list gives "zh_CN".
    return _systemLanguages.isEmpty() ? QStringLiteral("zh_CN") : QStringLiteral("en");
}

QString Translations::relativeTimeLocale() const {
    return effective() == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("zh_cn");
}

// Clearing the list keeps a later call, from apply() or the destructor, from deleting the same
// translators twice.
void Translations::removeTranslators() {
    for (QTranslator* translator : std::as_const(_installed)) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
    _installed.clear();
}

// The order matters: old translators go first so that none of their texts remain, the new ones and
// the locale are in place before QML evaluates its texts again, and `changed` comes last, so its
// listeners already read the new language.
void Translations::apply() {
    removeTranslators();
    const bool english = effective() == QLatin1String("en");
    const QLocale locale =
        english ? QLocale(QLocale::English, QLocale::UnitedStates)
                : QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
    QLocale::setDefault(locale);
    const auto install = [this](const QString& file, const QString& directory) {
        auto* translator = new QTranslator;
        // A catalogue that fails to load is dropped and the rest carries on; its texts then appear
        // as written in the source.
        if (translator->load(file, directory)) {
            QCoreApplication::installTranslator(translator);
            _installed.append(translator);
        } else {
            delete translator;
        }
    };
    if (english) {
        install(QStringLiteral("orvane_en.qm"), QStringLiteral(":/i18n"));
    } else {
        // Qt's own texts of its controls (the file dialog's buttons and the like).
        for (const char* catalogue : {"qtbase", "qtdeclarative"}) {
            install(QString::fromLatin1(catalogue) + QStringLiteral("_zh_CN"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        }
    }
    RelativeTime::setCurrentLocale(relativeTimeLocale());
    // The pointer is null before setEngine() and again once the engine is destroyed; the other
    // steps still run.
    if (_engine) {
        _engine->retranslate();
    }
    emit changed();
}

void Translations::setLanguage(const QString& language) {
    if (!isLanguage(language) || language == _language) {
        return;
    }
    if (_preferences) {
        _preferences->storeString(QString::fromLatin1(kLanguageKey), language,
                                  QStringLiteral("保存语言设置失败"));
    }
    // Taken before `_language` changes, for comparison afterwards. Going from "zh_CN" to "system"
    // on a system that lists "zh-TW" first gives "zh_CN" both times: nothing is reinstalled, but
    // `changed` is still emitted because the `language` property has a new value.
    const QString before = effective();
    _language = language;
    if (effective() != before) {
        apply();
    } else {
        emit changed();
    }
}
