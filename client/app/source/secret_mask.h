// What must not leave the machine in a diagnostics bundle, masked as the console masks it
// ("****"): the account's token, credential, e-mail and subscription addresses, the core's
// secret, the user info and query of every address, and the value of every key that names a
// secret (password, token, uuid, ...), in free text, JSON, YAML and INI files alike.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class SecretMask {
public:
    static const QString kMask;

    // A text to mask wherever it appears, also percent-encoded. Texts shorter than four
    // characters are ignored: they would match ordinary words.
    void addSecret(const QString& secret);
    // An address whose user info and query are secrets (a subscription's token), in every
    // spelling: its query, each query value, its user info and password.
    void addAddress(const QString& address);

    // Whether a key's value is a secret: "password", "auth-data", "subscribe_url", ...
    static bool isSecretKey(const QString& key);

    // Free text (log lines): the known secrets, the user info, query and fragment of addresses
    // (all of an address of a proxy scheme such as ss:// or vmess://), bearer credentials and
    // `key: value`, `key=value` and `"key": "value"` pairs with a secret key.
    QString text(QString text) const;
    // A JSON document: secret keys' values replaced whole, every other string masked as text.
    // What is not JSON is masked as text.
    QByteArray json(const QByteArray& document) const;
    // A YAML document, the same way.
    QByteArray yaml(const QByteArray& document) const;
    // An INI file: secret keys' values replaced, the others masked as text.
    QByteArray ini(const QByteArray& document) const;

private:
    QStringList _secrets;  // longest first
};
