// The renderer choice: the variable QSG_RHI_BACKEND over the preference, the preference over the
// platform's default, and a renderer that failed here before giving way to software.
#include "app/platform/renderer.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

namespace {

struct Case {
    const char* name;  // the case's name in the test's name
    const char* what;
    const char* variable;  // QSG_RHI_BACKEND, or null when unset
    const char* choice;    // the "renderer" preference, or null
    const char* failed;    // the renderer remembered as failed, or null
    const char* expected;
};

class RendererChoice : public ::testing::TestWithParam<Case> {};

TEST_P(RendererChoice, FollowsVariablePreferenceAndFailures) {
    const Case& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("preferences.ini")), QSettings::IniFormat);
    if (c.choice) {
        settings.setValue(QLatin1String(renderer::kChoiceKey), QString::fromLatin1(c.choice));
    }
    if (c.failed) {
        settings.setValue(QLatin1String(renderer::kFailedKey), QString::fromLatin1(c.failed));
    }
    if (c.variable) {
        qputenv("QSG_RHI_BACKEND", c.variable);
    } else {
        qunsetenv("QSG_RHI_BACKEND");
    }
    EXPECT_EQ(renderer::choose(settings).toStdString(), c.expected) << c.what;
    qunsetenv("QSG_RHI_BACKEND");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RendererChoice,
    ::testing::Values(
        Case{"Default", "nothing set: the platform's default", nullptr, nullptr, nullptr, "opengl"},
        Case{"Preference", "the preference", nullptr, "software", nullptr, "software"},
        Case{"PreferenceAnyCase", "the preference, any case and blanks", nullptr, " OpenGL ",
             nullptr, "opengl"},
        Case{"UnknownPreference", "an unknown preference: the default", nullptr, "vulkan9", nullptr,
             "opengl"},
        Case{"DefaultFailedBefore", "the default failed before: software", nullptr, nullptr,
             "opengl", "software"},
        Case{"ChosenFailedBefore", "the chosen one failed before: software", nullptr, "opengl",
             "opengl", "software"},
        Case{"OtherFailedBefore", "another one failed: no matter", nullptr, nullptr, "d3d11",
             "opengl"},
        Case{"VariableWins", "the variable wins", "software", "opengl", "opengl",
             "QSG_RHI_BACKEND"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
