/*
 * Makes a short-lived self-signed certificate for the loopback address and installs it on both
 * ends of a test connection. make() builds key and certificate with OpenSSL and passes them to Qt
 * as PEM text; serverConfiguration() equips a server with them, while TrustedCertificate adds the
 * certificate to the process-wide default configuration for as long as it exists. OpenSSL objects
 * are held by unique_ptr, so a failed check throws without leaking them.
 */
#include "tls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

// Free has to return void, which is why BioPtr uses BIO_free_all: BIO_free returns an int and
// would not match.
template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here, because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(extension != nullptr, value);
    // X509_add_ext stores a copy at the end of the list, so the original is freed right after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

QByteArray pem(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && write(bio.get()) == 1, "PEM output");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the bytes, since data points into memory that goes away with bio.
    return QByteArray(data, static_cast<qsizetype>(size));
}

}  // namespace

LoopbackCertificate LoopbackCertificate::make() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    CertPtr cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until a day from now, so a slightly slow clock does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Its own trust anchor, for the address the test servers listen on.
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, or 0 on failure.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

    LoopbackCertificate result;
    result.certificate =
        QSslCertificate(pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); }));
    result.key = QSslKey(pem([&](BIO* bio) {
                             // No cipher and no passphrase: the key is written unencrypted, so
                             // QSslKey can read it without one.
                             return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0,
                                                             nullptr, nullptr);
                         }),
                         QSsl::Ec);
    check(!result.certificate.isNull() && !result.key.isNull(), "Qt cannot read it");
    return result;
}

QSslConfiguration LoopbackCertificate::serverConfiguration() const {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

// Connections that took their configuration earlier are unaffected, so create this before the
// client. Nested objects must be destroyed in reverse order, as each puts back the default it
// found.
TrustedCertificate::TrustedCertificate(const QSslCertificate& certificate)
    : _previous(QSslConfiguration::defaultConfiguration()) {
    QSslConfiguration configuration = _previous;
    configuration.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

TrustedCertificate::~TrustedCertificate() {
    QSslConfiguration::setDefaultConfiguration(_previous);
}

}  // namespace testsupport
