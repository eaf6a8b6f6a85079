// The program end to end under a virtual display, against the local development service: the
// sign-in and registration screens are pictured, a user registers through the screen and lands on
// the main window, and the next start goes straight there.
#include "dev_service.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QUuid>

namespace {

struct DriverRun {
    int exitCode = -1;
    QString output;
};

DriverRun runDriver(const QStringList& args) {
    QProcess driver;
    driver.setProcessChannelMode(QProcess::MergedChannels);
    driver.start(QStringLiteral(ORVANE_E2E_DRIVER), args);
    DriverRun run;
    if (!driver.waitForStarted(10000)) {
        run.output = QStringLiteral("driver did not start: ") + driver.errorString();
        return run;
    }
    if (!driver.waitForFinished(90000)) {
        driver.kill();
        driver.waitForFinished(5000);
        run.output = QStringLiteral("driver timed out\n");
    }
    run.output += QString::fromUtf8(driver.readAll());
    run.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
    return run;
}

// A picture with real content: not one flat colour, and enough distinct colours for text.
int distinctColours(const QImage& image) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return static_cast<int>(colours.size());
}

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = new testsupport::DevService(QStringLiteral(ORVANE_DEVSERVICE),
                                               QStringLiteral(ORVANE_SOURCE_DIR));
        const QString error = service_->start();
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    }

    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    static testsupport::DevService* service_;
};

testsupport::DevService* EndToEnd::service_ = nullptr;

TEST_F(EndToEnd, SignInAndRegistrationScreensArePictured) {
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const char* name : {"sign-in.png", "registration.png"}) {
        QFile::remove(QDir(dir).filePath(QString::fromLatin1(name)));
    }
    const DriverRun run = runDriver({QStringLiteral("shots"), dir});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    for (const char* name : {"sign-in.png", "registration.png"}) {
        const QImage picture(QDir(dir).filePath(QString::fromLatin1(name)));
        ASSERT_FALSE(picture.isNull()) << name;
        EXPECT_GE(picture.width(), 460) << name;
        EXPECT_GE(picture.height(), 600) << name;
        EXPECT_GT(distinctColours(picture), 50) << name << " looks empty";
    }
}

TEST_F(EndToEnd, RegisteringThroughTheScreenOpensTheMainWindowAndTheNextStartGoesStraightThere) {
    const QString email = QStringLiteral("e2e-%1@example.com")
                              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString dir = QStringLiteral(ORVANE_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(dir));
    const DriverRun registration =
        runDriver({QStringLiteral("register"), email, QStringLiteral("secret123"), dir});
    ASSERT_EQ(registration.exitCode, 0) << registration.output.toStdString();
    const QImage mainWindow(QDir(dir).filePath(QStringLiteral("main-window.png")));
    EXPECT_GT(distinctColours(mainWindow), 50) << "main-window.png looks empty";
    EXPECT_TRUE(registration.output.contains(QStringLiteral("e2e: at /auth/register")))
        << registration.output.toStdString();
    EXPECT_TRUE(registration.output.contains(QStringLiteral("e2e: at /tab")))
        << registration.output.toStdString();

    const DriverRun restart = runDriver({QStringLiteral("signed-in")});
    ASSERT_EQ(restart.exitCode, 0) << restart.output.toStdString();
    EXPECT_FALSE(restart.output.contains(QStringLiteral("e2e: at /auth/login")))
        << restart.output.toStdString();
}

}  // namespace
