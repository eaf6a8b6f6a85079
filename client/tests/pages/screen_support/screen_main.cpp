// gtest main for screen tests: a GUI application (the screens are Qt Quick) in the Material style.
#include "app/utils/clash_custom_messages.h"

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // As start-up does: relative times in Chinese.
    RelativeTime::setLocaleMessages(QStringLiteral("zh_cn"),
                                    std::make_shared<ClashCustomMessages>());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
