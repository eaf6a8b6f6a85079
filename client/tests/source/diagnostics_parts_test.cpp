// The parts of the diagnostics bundle that need no program around them: what the secret mask
// hides in free text, JSON, YAML and INI (and what it leaves readable), and the log files of
// this run and the last, rotated at their limit.
#include "app/source/run_log.h"
#include "app/source/secret_mask.h"
#include "app/utils/console.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

struct TextCase {
    const char* name;
    const char* text;
    const char* masked;
};

class MaskedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(MaskedText, HidesSecretsAndKeepsTheRest) {
    SecretMask mask;
    mask.addSecret(QStringLiteral("tok+3f9a77"));
    mask.addSecret(QStringLiteral("abc"));  // too short to be masked alone
    mask.addAddress(
        QStringLiteral("https://sub.example.com/api/subscribe?token=s3cr3t-sub&flag=1"));
    EXPECT_EQ(mask.text(QString::fromUtf8(GetParam().text)), QString::fromUtf8(GetParam().masked));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MaskedText,
    ::testing::Values(
        TextCase{"plain", "核心已启动 abc", "核心已启动 abc"},
        TextCase{"knownSecret", "保存 tok+3f9a77 完成", "保存 **** 完成"},
        TextCase{"percentEncoded", "next=tok%2B3f9a77", "next=****"},
        TextCase{"queryValueAlone", "token s3cr3t-sub seen", "token **** seen"},
        TextCase{"addressQuery",
                 "下载 https://sub.example.com/api/subscribe?token=s3cr3t-sub&flag=1 失败",
                 "下载 https://sub.example.com/api/subscribe?**** 失败"},
        TextCase{"otherAddressQuery", "GET http://h.example/x?key=1#frag",
                 "GET http://h.example/x?****#****"},
        TextCase{"userInfo", "socks5://alice:pw123@10.0.0.1:1080 ok",
                 "socks5://****@10.0.0.1:1080 ok"},
        TextCase{"proxyLink", "导入 ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#name 完成",
                 "导入 ss://**** 完成"},
        TextCase{"vmessLink", "vmess://eyJ2IjoiMiJ9", "vmess://****"},
        TextCase{"addressWithoutSecrets", "http://127.0.0.1:9090/version",
                 "http://127.0.0.1:9090/version"},
        TextCase{"bearer", "Authorization: Bearer eyJhbGciOi.x.y", "Authorization: **** ****"},
        TextCase{"bearerAlone", "sent Bearer eyJhbGciOi.x.y", "sent Bearer ****"},
        TextCase{"pairs", "password=hunter2 port=7890 secret: s",
                 "password=**** port=7890 secret: ****"},
        TextCase{"quotedPair", R"({"uuid": "b831381d-6324", "name": "日本"})",
                 R"({"uuid": "****", "name": "日本"})"},
        TextCase{"prettyPair", "{token: x1, auth_data: y2, plan_id: 3}",
                 "{token: ****, auth_data: ****, plan_id: 3}"},
        TextCase{"email", "email: user@example.com", "email: ****"},
        TextCase{"alreadyMasked", "password: ****", "password: ****"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretMask, JsonValuesOfSecretKeysGoWholeAndStringsAreMaskedAsText) {
    SecretMask mask;
    const QByteArray masked = mask.json(R"({"profiles":[{"url":"http://h/s?token=a1b2","name":"n",
        "password":"p","auth":{"user":"u"}}],"login-token":"t","empty-token":"","port":7890})");
    const QString text = QString::fromUtf8(masked);
    EXPECT_TRUE(text.contains(QStringLiteral("\"url\": \"http://h/s?****\"")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\"password\": \"****\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"auth\": \"****\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"login-token\": \"****\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"empty-token\": \"\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"port\": 7890")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"name\": \"n\"")));
    EXPECT_FALSE(text.contains(QStringLiteral("a1b2")));
    // Not JSON: masked as text.
    EXPECT_EQ(mask.json("token=abcd {"), QByteArray("token=**** {"));
}

TEST(SecretMask, YamlKeepsItsShapeWithoutTheSecrets) {
    SecretMask mask;
    const QString text =
        QString::fromUtf8(mask.yaml("mixed-port: 7890\n"
                                    "secret: s3cret\n"
                                    "authentication:\n  - \"user:pass\"\n"
                                    "proxies:\n"
                                    "  - {name: a, type: ss, password: pw9, "
                                    "server: 1.2.3.4}\n"
                                    "profile-url: http://h/p?k=v\n"));
    EXPECT_TRUE(text.contains(QStringLiteral("mixed-port: 7890"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("server: 1.2.3.4"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("http://h/p?****"))) << text.toStdString();
    for (const char* secret : {"s3cret", "user:pass", "pw9", "k=v"}) {
        EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << secret << text.toStdString();
    }
    // A document that expands beyond reason through aliases is masked as text instead.
    QByteArray bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'h'; ++c) {
        bomb += QByteArray(1, c) + ": &" + QByteArray(1, c) + " [*" + QByteArray(1, c - 1);
        for (int i = 0; i < 9; ++i) {
            bomb += ", *" + QByteArray(1, c - 1);
        }
        bomb += "]\n";
    }
    bomb += "password: zz9\n";
    const QByteArray guarded = mask.yaml(bomb);
    EXPECT_LT(guarded.size(), 4 * bomb.size());
    EXPECT_TRUE(guarded.contains("password: ****"));
}

TEST(SecretMask, IniValuesOfSecretKeysAreReplaced) {
    SecretMask mask;
    EXPECT_EQ(mask.ini("[General]\nlogin_token=abc123\nlogin_state=true\n"
                       "cached_subscribe_data=\"{\\\"subscribe_url\\\":\\\"x\\\"}\"\n"
                       "note=http://h/x?token=q\n"),
              QByteArray("[General]\nlogin_token=****\nlogin_state=true\n"
                         "cached_subscribe_data=****\nnote=http://h/x?****\n"));
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each run's lines go to its own file; the last run's are kept once as "previous"; a file at its
// limit moves aside once, so a stream never holds more than four limits.
TEST(RunLog, KeepsThisRunAndTheLastRotatedAtTheLimit) {
    QTemporaryDir home;
    const QDateTime time =
        QDateTime::fromString(QStringLiteral("2024-05-01T08:30:00.250"), Qt::ISODateWithMs);
    {
        RunLog first(home.path(), 1024);
        first.start();
        first.appendProgramLine(QStringLiteral("第一次运行"), time);
        first.appendCoreLine(QStringLiteral("warning"), QStringLiteral("dial failed"), time);
    }
    const QString dir = home.filePath(QStringLiteral("logs"));
    EXPECT_EQ(readAll(dir + QStringLiteral("/orvane.log")),
              QByteArray("2024-05-01 08:30:00.250 第一次运行\n"));
    EXPECT_EQ(readAll(dir + QStringLiteral("/core.log")),
              QByteArray("2024-05-01 08:30:00.250 [WARNING] dial failed\n"));

    RunLog second(home.path(), 1024);
    second.start();
    for (int i = 0; i < 200; ++i) {
        second.appendProgramLine(QStringLiteral("第二次运行的第 %1 行").arg(i), time);
    }
    EXPECT_EQ(readAll(dir + QStringLiteral("/orvane.previous.log")),
              QByteArray("2024-05-01 08:30:00.250 第一次运行\n"));
    EXPECT_TRUE(readAll(dir + QStringLiteral("/orvane.log")).contains("第 199 行"));
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/orvane.log.1")));
    qint64 bytes = 0;
    for (const QString& file : second.files()) {
        bytes += QFileInfo(file).size();
        EXPECT_LE(QFileInfo(file).size(), 1024 + 64) << file.toStdString();
    }
    EXPECT_LE(bytes, 4 * (1024 + 64));
    // Console lines reach the file while the log runs.
    consoleLine(QStringLiteral("来自控制台的一行"));
    EXPECT_TRUE(readAll(dir + QStringLiteral("/orvane.log")).contains("来自控制台的一行"));

    // A third run drops the first one.
    RunLog third(home.path(), 1024);
    third.start();
    EXPECT_FALSE(readAll(dir + QStringLiteral("/orvane.previous.log")).contains("第一次运行"));
    EXPECT_TRUE(readAll(dir + QStringLiteral("/orvane.previous.log")).contains("第 199 行"));
}

}  // namespace
