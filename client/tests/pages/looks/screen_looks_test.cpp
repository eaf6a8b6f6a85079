// Every screen in the dark theme, and the settings screen in English, as a signed-in user of the
// local development service sees them over the real core: the sign-in and registration screens,
// the error screen, the first download's screen, the main window's six screens with the side
// menu (after the automatic import of the user's subscription), a sheet and a dialog. Each picture
// is saved to the screenshot folder, and every visible text on it must stand out from what is
// behind it (a contrast of at least 3:1 after its own and its parents' opacity), so no screen has
// dark text on a dark page or light on light. In English no text of the settings screen is Chinese.
#include "app/app_module.h"
#include "app/component/appearance.h"
#include "app/component/overlay_service.h"
#include "app/component/translations.h"
#include "app/pages/index/index_desktop_page.h"
#include "app/pages/router.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/logs_subscription.h"
#include "dev_service.h"
#include "picture.h"
#include "run_task.h"
#include "screen_fixture.h"

#include <gtest/gtest.h>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>

using namespace std::chrono_literals;
using screentest::Screen;
using testsupport::runTask;
using testsupport::spin;
using testsupport::spinUntil;

namespace {

double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor over(const QColor& top, double alpha, const QColor& below) {
    return QColor::fromRgbF(top.redF() * alpha + below.redF() * (1 - alpha),
                            top.greenF() * alpha + below.greenF() * (1 - alpha),
                            top.blueF() * alpha + below.blueF() * (1 - alpha));
}

// The colour an item paints behind its children: a Rectangle's own, a control's background's.
std::optional<QColor> paintedColour(QQuickItem* item) {
    QQuickItem* painter = item;
    if (auto* background = item->property("background").value<QQuickItem*>()) {
        painter = background;
    }
    if (!painter->isVisible() || painter->opacity() < 0.5 ||
        !painter->inherits("QQuickRectangle")) {
        return std::nullopt;
    }
    const QColor colour = painter->property("color").value<QColor>();
    if (colour.alphaF() < 0.5) {
        return std::nullopt;
    }
    return colour;
}

// Texts on screen that do not stand out from what is behind them.
QStringList faintTexts(QQuickItem* root, const QColor& page) {
    QStringList faint;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() <= 0.01 || item->width() <= 0) {
            return;
        }
        const QString text = item->property("text").toString();
        if (item->inherits("QQuickText") && !text.trimmed().isEmpty()) {
            double alpha = 1;
            QColor behind = page;
            bool found = false;
            for (QQuickItem* p = item; p; p = p->parentItem()) {
                alpha *= p->opacity();
                if (!found && p != item) {
                    if (const auto colour = paintedColour(p)) {
                        behind = *colour;
                        found = true;
                    }
                }
            }
            const QColor colour = item->property("color").value<QColor>();
            if (colour.alphaF() < 0.05) {
                return;  // transparent on purpose (a placeholder another label stands in for)
            }
            const QColor seen = over(colour, colour.alphaF() * alpha, behind);
            const double ratio = contrast(seen, behind);
            if (ratio < 3.0) {
                faint << QStringLiteral("\"%1\" %2 on %3 (%4:1)")
                             .arg(text.left(40), seen.name(), behind.name())
                             .arg(ratio, 0, 'f', 1);
            }
        }
        for (QQuickItem* child : item->childItems()) {
            walk(child);
        }
    };
    walk(root);
    return faint;
}

QStringList chineseTexts(QQuickItem* root) {
    static const QRegularExpression chinese(
        QStringLiteral("[\\x{4e00}-\\x{9fff}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]"));
    QStringList found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (!item->isVisible()) {
            return;
        }
        const QString text = item->property("text").toString();
        if (item->inherits("QQuickText") && text.contains(chinese)) {
            found << text;
        }
        for (QQuickItem* child : item->childItems()) {
            walk(child);
        }
    };
    walk(root);
    return found;
}

class ScreenLooks : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::DevService::Options serviceOptions;
        serviceOptions.port = 0;
        service = std::make_unique<testsupport::DevService>(QStringLiteral(ORVANE_DEVSERVICE_EXE),
                                                            QStringLiteral(ORVANE_SOURCE_DIR),
                                                            serviceOptions);
        ASSERT_EQ(service->start(), QString());
        auto options = screentest::onRunningCore();
        GlobalConfigManager::Options cloudOptions;
        cloudOptions.addresses = {
            {QStringLiteral("本地"), QUrl(service->base() + QStringLiteral("/vnn-pc.json"))}};
        cloudOptions.cacheFile =
            screentest::runningCore().home + QStringLiteral("/cloud_config_cache.json");
        options.cloud = std::make_unique<GlobalConfigManager>(http, cloudOptions);
        ASSERT_TRUE(runTask(options.cloud->fetchConfig()));
        screen = std::make_unique<Screen>(std::move(options));
        // The program's own screens, the main window's frame among them; the start-up page is a
        // plain frame (its checks would move on from the error screen).
        QHash<QString, QUrl> sources = pageSources();
        sources.insert(QStringLiteral("InitPage"),
                       QUrl(QStringLiteral("qrc:/screentest/FrameStub.qml")));
        screen->get<Router>()->setPageSources(sources);
    }
    void TearDown() override {
        if (screen) {
            screen->get<Translations>()->setLanguage(QStringLiteral("zh_CN"));
        }
    }

    // The window's page colour, and a picture of it checked for content and readable texts.
    void picture(const QString& name) {
        const QColor page = screen->window()->property("color").value<QColor>();
        const QString path = screen->screenshot(name);
        const QImage image(path);
        EXPECT_GT(testsupport::distinctColours(image), 40) << name.toStdString() << " looks empty";
        const QStringList faint = faintTexts(screen->window()->contentItem(), page);
        EXPECT_TRUE(faint.isEmpty())
            << name.toStdString() << ": " << faint.join(QStringLiteral("; ")).toStdString();
    }

    // Every snack bar shown so far goes away unpressed.
    void closeSnacks() {
        spin(300ms);
        while (!screen->findVisible(QStringLiteral("snackBar")).isEmpty()) {
            screen->closeSnack();
            spinUntil([&] { return screen->findVisible(QStringLiteral("snackBar")).isEmpty(); },
                      1s);
        }
    }
    void scrollSettingsTo(qreal y) {
        auto* list = screen->find<QQuickItem>(QStringLiteral("settingsList"));
        ASSERT_NE(list, nullptr);
        auto* flickable = list->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(flickable, nullptr);
        flickable->setProperty("contentY", y);
    }
    void scrollSettingsToEnd() {
        auto* list = screen->find<QQuickItem>(QStringLiteral("settingsList"));
        ASSERT_NE(list, nullptr);
        auto* flickable = list->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(flickable, nullptr);
        scrollSettingsTo(
            std::max(0.0, flickable->property("contentHeight").toReal() - flickable->height()));
    }

    HttpClient http;  // the cloud configuration's; outlives the program
    std::unique_ptr<testsupport::DevService> service;
    std::unique_ptr<Screen> screen;
};

TEST_F(ScreenLooks, EveryScreenInTheDarkAndTheSettingsInEnglish) {
    auto* appearance = screen->get<Appearance>();
    appearance->setTheme(QStringLiteral("dark"));
    ASSERT_TRUE(appearance->dark());

    // Signed out: the sign-in and registration screens, and the error screen.
    ASSERT_TRUE(screen->open(QStringLiteral("/auth/login"), QStringLiteral("loginPage")));
    const QColor page = screen->window()->property("color").value<QColor>();
    EXPECT_LT(page.lightness(), 80) << page.name().toStdString() << ": the page is not dark";
    picture(QStringLiteral("dark-sign-in.png"));
    ASSERT_TRUE(screen->open(QStringLiteral("/auth/register"), QStringLiteral("registerPage")));
    picture(QStringLiteral("dark-registration.png"));
    // The start-up page's download screen, as the first GeoIP download shows it.
    QHash<QString, QUrl> sources = pageSources();
    sources.insert(QStringLiteral("InitPage"),
                   QUrl(QStringLiteral("qrc:/Orvane/app/component/LoadingWidget.qml")));
    screen->get<Router>()->setPageSources(sources);
    ASSERT_TRUE(screen->open(QStringLiteral("/"), QStringLiteral("progressTrack")));
    picture(QStringLiteral("dark-first-download.png"));
    // The error screen, inside a plain start-up frame this time.
    ASSERT_TRUE(screen->open(QStringLiteral("/auth/login"), QStringLiteral("loginPage")));
    sources.insert(QStringLiteral("InitPage"),
                   QUrl(QStringLiteral("qrc:/screentest/FrameStub.qml")));
    screen->get<Router>()->setPageSources(sources);
    ASSERT_TRUE(screen->open(QStringLiteral("/error"), QStringLiteral("errorScreen")));
    picture(QStringLiteral("dark-error.png"));

    // Signed in, with the stores loaded as start-up leaves them.
    auto* core = screen->get<CoreConfig>();
    runTask(core->asyncConfig());
    core->init();
    runTask(screen->get<AppConfig>()->init());
    screen->get<LogsSubscription>()->startSubLogs();
    auto* auth = screen->get<AuthManager>();
    const QString email = QStringLiteral("looks-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    runTask(auth->registerUser(email, QStringLiteral("looks-pass-1")));
    ASSERT_TRUE(auth->isLoggedIn());

    ASSERT_TRUE(screen->open(QStringLiteral("/tab/home/"), QStringLiteral("homePage")));
    auto* frame = screen->find<IndexDesktopPageState>(QStringLiteral("indexState"));
    ASSERT_NE(frame, nullptr);
    // The automatic import has run: the subscription is the active profile.
    ASSERT_TRUE(
        spinUntil([&] { return screen->get<AppConfig>()->selectedFile().has_value(); }, 30s));
    // The import's message goes, as after its time.
    closeSnacks();
    struct Shot {
        int page;
        const char* item;
        const char* file;
    };
    for (const Shot& shot :
         {Shot{0, "homePage", "dark-home.png"}, Shot{1, "proxysPage", "dark-proxies.png"},
          Shot{2, "logsPage", "dark-logs.png"}, Shot{3, "connectionsPage", "dark-connections.png"},
          Shot{4, "profilesPage", "dark-profiles.png"},
          Shot{5, "settingsPage", "dark-settings.png"}}) {
        frame->jumpToPage(shot.page);
        ASSERT_TRUE(spinUntil([&] {
            return !screen->findVisible(QString::fromLatin1(shot.item)).isEmpty();
        })) << shot.item;
        picture(QString::fromLatin1(shot.file));
    }
    // The settings screen is long: its lower half too, in a taller window.
    screen->resize(900, 800);
    scrollSettingsToEnd();
    picture(QStringLiteral("dark-settings-end.png"));
    // The shared pieces over it: a selection sheet and a dialog.
    Screen::press(screen->find(QStringLiteral("row-主题")));
    ASSERT_TRUE(
        spinUntil([&] { return !screen->findVisible(QStringLiteral("themeSheet")).isEmpty(); }));
    picture(QStringLiteral("dark-sheet.png"));
    screen->get<OverlayService>()->closeSheet();
    ASSERT_TRUE(
        spinUntil([&] { return screen->findVisible(QStringLiteral("themeSheet")).isEmpty(); }));
    Screen::press(screen->find(QStringLiteral("row-账号退出")));
    ASSERT_TRUE(
        spinUntil([&] { return !screen->findVisible(QStringLiteral("dialogText")).isEmpty(); }));
    picture(QStringLiteral("dark-dialog.png"));
    EXPECT_EQ(screen->answerDialog(0), QStringLiteral("确认退出"));

    // The settings screen in English, switched while it is shown, in both themes.
    closeSnacks();
    auto* translations = screen->get<Translations>();
    translations->setEngine(qmlEngine(screen->window()));
    translations->setLanguage(QStringLiteral("en"));
    ASSERT_TRUE(spinUntil([&] { return screen->find(QStringLiteral("row-Theme")) != nullptr; }));
    const QStringList chinese = chineseTexts(screen->window()->contentItem());
    // The language row names Chinese in Chinese, as language choices do.
    EXPECT_EQ(chinese, QStringList()) << chinese.join(QLatin1Char('|')).toStdString();
    picture(QStringLiteral("dark-settings-english-end.png"));
    scrollSettingsTo(0);
    picture(QStringLiteral("dark-settings-english.png"));
    appearance->setTheme(QStringLiteral("light"));
    EXPECT_FALSE(appearance->dark());
    picture(QStringLiteral("settings-english.png"));
    scrollSettingsToEnd();
    picture(QStringLiteral("settings-english-end.png"));
}

}  // namespace
