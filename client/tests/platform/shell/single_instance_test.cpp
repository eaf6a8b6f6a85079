/*
 * Plays two program starts within one process, as two SingleInstance objects with the same name.
 * The first claim succeeds; the second returns false after handing over its clash link or, without
 * one, a request to show the window. The first object reports these as signals, so the spies must
 * be attached before the second claim and the event loop must run.
 */
#include "app/platform/single_instance.h"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QSignalSpy>
#include <QUuid>

namespace {

// A random name keeps a test apart from other tests and from a running program.
QString uniqueName() {
    return QStringLiteral("orvane-test-") + QUuid::createUuid().toString(QUuid::Id128);
}

TEST(SingleInstance, ASecondStartHandsItsLinkToTheFirstAndStops) {
    const QString name = uniqueName();
    SingleInstance first(name);
    ASSERT_TRUE(first.claim({"orvane"}));
    QSignalSpy links(&first, &SingleInstance::linkReceived);

    SingleInstance second(name);
    EXPECT_FALSE(second.claim({"orvane", "clash://install-config?url=http%3A%2F%2Fa&name=x"}));
    ASSERT_TRUE(links.wait(3000));
    EXPECT_EQ(links.at(0).at(0).toString(), "clash://install-config?url=http%3A%2F%2Fa&name=x");
}

TEST(SingleInstance, AStartWithoutALinkAsksForTheWindow) {
    const QString name = uniqueName();
    SingleInstance first(name);
    ASSERT_TRUE(first.claim({}));
    QSignalSpy activation(&first, &SingleInstance::activationRequested);
    SingleInstance second(name);
    EXPECT_FALSE(second.claim({"orvane", "--unrelated", "http://not-a-clash-link"}));
    EXPECT_TRUE(activation.wait(3000));
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnored) {
    const QString name = uniqueName();
    SingleInstance first(name);
    ASSERT_TRUE(first.claim({}));
    QSignalSpy links(&first, &SingleInstance::linkReceived);
    QSignalSpy activation(&first, &SingleInstance::activationRequested);

    QLocalSocket socket;
    socket.connectToServer(first.serverName());
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write(QByteArray(100, '\xff'));
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    // Here the wait has to time out: the 100 bytes form no valid message.
    EXPECT_FALSE(links.wait(500));
    EXPECT_EQ(activation.count(), 0);
}

TEST(SingleInstance, OnlyClashLinksCountAsLinks) {
    // The scheme matches in either case. The last entry is a clash link too, but its 20008
    // characters are too many.
    EXPECT_EQ(SingleInstance::linksIn({"orvane", "CLASH://install-config?url=x",
                                       "file:///etc/passwd", "clash://" + QString(20000, 'a')}),
              QStringList{"CLASH://install-config?url=x"});
}

}  // namespace
