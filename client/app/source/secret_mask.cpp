/*
 * Masks secrets in plain text, JSON, YAML and INI by three means: values registered beforehand,
 * key names that mark a secret, and the shapes of addresses and credentials. text() is the common
 * base: the structured forms replace the value under a secret key and pass other strings through
 * text(). A JSON or YAML document that cannot be processed as such goes through it whole. Secrets
 * and addresses have to be registered before masking, as a call knows only the values held at that
 * moment.
 */
#include "app/source/secret_mask.h"

#include "app/bean/json_mapping.h"

#include <yaml-cpp/yaml.h>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

const QString SecretMask::kMask = QStringLiteral("****");

namespace {

// Folds spellings so that one table entry serves them: "Auth-Data", "auth_data" and "authData" all
// become "authdata". Names listed in isSecretKey must therefore be lower case and without
// separators, or they never match.
QString normalisedKey(const QString& key) {
    QString out = key.toLower();
    out.remove(QLatin1Char('-'));
    out.remove(QLatin1Char('_'));
    out.remove(QLatin1Char(' '));
    return out;
}

// Schemes whose addresses name a server openly; any other scheme (ss://, vmess://, trojan://,
// ...) carries its credentials in what follows, so all of that is masked.
bool namesServerOpenly(const QString& scheme) {
    static const QSet<QString> open{QStringLiteral("http"),   QStringLiteral("https"),
                                    QStringLiteral("ws"),     QStringLiteral("wss"),
                                    QStringLiteral("socks5"), QStringLiteral("socks"),
                                    QStringLiteral("tcp"),    QStringLiteral("udp"),
                                    QStringLiteral("tls"),    QStringLiteral("file")};
    return open.contains(scheme.toLower());
}

const QRegularExpression& addressPattern() {
    // The groups are the scheme, the user info with its "@", the host and path, the query with its
    // "?" and the fragment with its "#". text() reads them by number, so a group added in between
    // shifts the later ones.
    static const QRegularExpression pattern(QStringLiteral(
        R"(\b([A-Za-z][A-Za-z0-9+.\-]{1,15})://([^\s/?#@"'<>]*@)?([^\s?#"'<>]*)(\?[^\s#"'<>]*)?(#[^\s"'<>]*)?)"));
    return pattern;
}

// A key that names a secret, then ":" or "=", then its value: quoted, or up to a blank, a comma
// or a closing bracket.
const QRegularExpression& pairPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"((["']?)([A-Za-z][A-Za-z0-9_\-]*)\1(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;}\]]+))"));
    return pattern;
}

const QRegularExpression& credentialPattern() {
    static const QRegularExpression pattern(
        QStringLiteral(R"(\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=\-]+)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Copies the stretches between matches unchanged and asks `replace` for the text of each match,
// which lets a caller decide match by match. What `replace` returns is not searched again in the
// same pass.
template <class Replace>
QString replaceAll(const QString& text, const QRegularExpression& pattern, Replace replace) {
    QString out;
    qsizetype last = 0;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += replace(match);
        last = match.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

QString maskedValue(const QString& value) {
    if (value.size() >= 2 &&
        (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))) {
        return value.front() + SecretMask::kMask + value.back();
    }
    return SecretMask::kMask;
}

}  // namespace

bool SecretMask::isSecretKey(const QString& key) {
    static const QSet<QString> exact{QStringLiteral("authdata"),
                                     QStringLiteral("authorization"),
                                     QStringLiteral("auth"),
                                     QStringLiteral("authstr"),
                                     QStringLiteral("uuid"),
                                     QStringLiteral("psk"),
                                     QStringLiteral("subscribeurl"),
                                     QStringLiteral("privatekey"),
                                     QStringLiteral("cookie"),
                                     QStringLiteral("setcookie"),
                                     QStringLiteral("email"),
                                     QStringLiteral("loginemail"),
                                     QStringLiteral("username"),
                                     QStringLiteral("authentication"),
                                     QStringLiteral("cachedsubscribedata"),
                                     QStringLiteral("loginauthdata")};
    const QString k = normalisedKey(key);
    // Short names such as "auth" are compared whole, because as fragments they would also catch
    // "author". The fragments here catch compounds: "refresh_token" is folded to "refreshtoken"
    // and contains "token".
    return exact.contains(k) || k.contains(QLatin1String("password")) ||
           k.contains(QLatin1String("passwd")) || k.contains(QLatin1String("token")) ||
           k.contains(QLatin1String("secret"));
}

void SecretMask::addSecret(const QString& secret) {
    // Shorter values turn up by chance in ordinary text, and masking them would make it
    // unreadable.
    if (secret.size() < 4) {
        return;
    }
    // Text may hold a secret as it is or percent-encoded: "p@ss" is also kept as "p%40ss". When
    // encoding changes nothing, the check keeps a single entry.
    for (const QString& spelling : {secret, QString::fromLatin1(QUrl::toPercentEncoding(secret))}) {
        if (!_secrets.contains(spelling)) {
            _secrets.append(spelling);
        }
    }
    // Longest first, which text() relies on: with "abcd" and "abcdef" registered, replacing the
    // shorter one first would turn "abcdef" into "****ef".
    std::sort(_secrets.begin(), _secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

void SecretMask::addAddress(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::TolerantMode);
    if (!url.isValid()) {
        addSecret(address.trimmed());
        return;
    }
    // The host and path stay readable (support needs to know which server); the rest goes.
    if (url.hasQuery()) {
        addSecret(url.query(QUrl::FullyEncoded));
        addSecret(url.query(QUrl::FullyDecoded));
        // Each value is registered by itself too, as it may appear apart from its query. The keys
        // are not, since they are ordinary words.
        for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
            addSecret(value);
        }
    }
    if (!url.userInfo().isEmpty()) {
        addSecret(url.userInfo(QUrl::FullyDecoded));
        addSecret(url.password(QUrl::FullyDecoded));
    }
}

QString SecretMask::text(QString text) const {
    // Registered values go first, while they are still whole: a pattern could mask part of one,
    // and the rest would no longer match.
    for (const QString& secret : _secrets) {
        text.replace(secret, kMask);
    }
    text = replaceAll(text, addressPattern(), [](const QRegularExpressionMatch& m) {
        const QString scheme = m.captured(1);
        if (!namesServerOpenly(scheme)) {
            return scheme + QStringLiteral("://") + kMask;
        }
        // After an open scheme, "user:pw@host/path?k=v#part" becomes "****@host/path?****#****".
        return scheme + QStringLiteral("://") +
               (m.hasCaptured(2) && !m.captured(2).isEmpty() ? kMask + QLatin1Char('@')
                                                             : QString()) +
               m.captured(3) + (m.captured(4).isEmpty() ? QString() : QLatin1Char('?') + kMask) +
               (m.captured(5).isEmpty() ? QString() : QLatin1Char('#') + kMask);
    });
    // Has to run before the pair pass, where an unquoted value ends at a blank: "Authorization:
    // Bearer abc" would become "Authorization: **** abc" there. In this order it ends as
    // "Authorization: **** ****".
    text = replaceAll(text, credentialPattern(), [](const QRegularExpressionMatch& m) {
        return m.captured(1) + QLatin1Char(' ') + kMask;
    });
    return replaceAll(text, pairPattern(), [](const QRegularExpressionMatch& m) {
        if (!isSecretKey(m.captured(2))) {
            return m.captured(0);
        }
        // The first group is the quote around the key, written on both sides because the pattern
        // demands the same one twice. It is empty for a bare key.
        return m.captured(1) + m.captured(2) + m.captured(1) + m.captured(3) +
               maskedValue(m.captured(4));
    });
}

namespace {

// Changes the tree in place. Under a secret key the whole value goes, whatever its type: an object
// or a number below "token" becomes the mask string. Elsewhere numbers and booleans stay as they
// are.
void maskJson(Json& value, const SecretMask& mask) {
    if (JsonObject* object = value.if_object()) {
        for (auto& entry : *object) {
            const QString key =
                QString::fromUtf8(entry.key().data(), static_cast<qsizetype>(entry.key().size()));
            // Nothing to hide in an empty value; saying it is empty helps support.
            const bool empty = entry.value().is_null() ||
                               (entry.value().is_string() && entry.value().get_string().empty());
            if (SecretMask::isSecretKey(key) && !empty) {
                entry.value() = JsonMapping::writeText(SecretMask::kMask);
            } else {
                maskJson(entry.value(), mask);
            }
        }
    } else if (JsonArray* array = value.if_array()) {
        for (Json& item : *array) {
            maskJson(item, mask);
        }
    } else if (value.is_string()) {
        value = JsonMapping::writeText(mask.text(JsonMapping::readText(value)));
    }
}

// Aliases can make a small document huge when copied: past this many nodes the document is
// masked as text instead.
constexpr int kYamlNodeBudget = 200000;

// Derives from std::exception so that the handler in yaml() catches it along with the parser's own
// errors.
struct YamlTooLarge : std::exception {};

// Builds a new tree, since yaml-cpp nodes share their data and a change would show through every
// alias. The budget is passed by reference and so counts the whole walk, an aliased node again at
// each visit: six levels of ten aliases each come to a million nodes from a few dozen written
// ones.
YAML::Node maskedYaml(const YAML::Node& node, const SecretMask& mask, int& budget) {
    if (--budget < 0) {
        throw YamlTooLarge();
    }
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            YAML::Node out(YAML::NodeType::Map);
            for (const auto& entry : node) {
                const QString key = QString::fromStdString(entry.first.Scalar());
                out[entry.first] = SecretMask::isSecretKey(key) && !entry.second.IsNull()
                                       ? YAML::Node(SecretMask::kMask.toStdString())
                                       : maskedYaml(entry.second, mask, budget);
            }
            return out;
        }
        case YAML::NodeType::Sequence: {
            YAML::Node out(YAML::NodeType::Sequence);
            for (const auto& item : node) {
                out.push_back(maskedYaml(item, mask, budget));
            }
            return out;
        }
        case YAML::NodeType::Scalar:
            return YAML::Node(mask.text(QString::fromStdString(node.Scalar())).toStdString());
        default:
            return node;
    }
}

}  // namespace

QByteArray SecretMask::json(const QByteArray& document) const {
    try {
        Json value = JsonMapping::parse(document);
        maskJson(value, *this);
        return JsonMapping::dumpIndented(value);
    } catch (const std::exception&) {
        return text(QString::fromUtf8(document)).toUtf8();
    }
}

QByteArray SecretMask::yaml(const QByteArray& document) const {
    try {
        int budget = kYamlNodeBudget;
        YAML::Emitter out;
        out << maskedYaml(YAML::Load(document.toStdString()), *this, budget);
        // The emitter does not end the document with a line break, so one is added.
        return QByteArray(out.c_str()) + '\n';
    } catch (const std::exception&) {
        return text(QString::fromUtf8(document)).toUtf8();
    }
}

QByteArray SecretMask::ini(const QByteArray& document) const {
    QStringList lines = QString::fromUtf8(document).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Position 0 would be an empty key and -1 means there is no "=". A section header is not
        // taken for a key even if it contains one.
        if (equals > 0 && !line.startsWith(QLatin1Char('[')) &&
            isSecretKey(line.left(equals).trimmed())) {
            // Masks to the end of the line, so a value with blanks goes completely: "password=a b"
            // becomes "password=****", where the pair pattern would stop after "a".
            line = line.left(equals + 1) + kMask;
        } else {
            line = text(line);
        }
    }
    return lines.join(QLatin1Char('\n')).toUtf8();
}
