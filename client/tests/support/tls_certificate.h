// A self-signed certificate for 127.0.0.1, made when a test asks for one, so that https servers
// run on loopback without a private key kept in the tree; and a client-side trust of it for the
// duration of a test.
#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

namespace testsupport {

struct LoopbackCertificate {
    QSslCertificate certificate;
    QSslKey key;

    // Valid for a day, for the address 127.0.0.1.
    static LoopbackCertificate make();
    // A server configuration presenting it.
    QSslConfiguration serverConfiguration() const;
};

// Makes Qt's default TLS configuration (which every new request starts from) trust `certificate`
// while it lives, and restores the previous default afterwards.
class TrustedCertificate {
public:
    explicit TrustedCertificate(const QSslCertificate& certificate);
    ~TrustedCertificate();
    TrustedCertificate(const TrustedCertificate&) = delete;
    TrustedCertificate& operator=(const TrustedCertificate&) = delete;

private:
    QSslConfiguration _previous;
};

}  // namespace testsupport
