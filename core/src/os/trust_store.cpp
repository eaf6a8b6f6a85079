// wincrypt.h defines names that OpenSSL's headers use too; OpenSSL undoes them when it comes
// second, so the system headers go first, in the order they need: Winsock 2 before windows.h
// (as Asio requires), windows.h before wincrypt.h.
#if defined(_WIN32)
#include <winsock2.h>

#include <windows.h>

#include <wincrypt.h>
#endif

#include "os/trust_store.h"

#include <openssl/x509.h>

namespace clash::os {

void useSystemTrust(boost::asio::ssl::context& context, boost::system::error_code& ec) {
#if defined(_WIN32)
    ec = {};
    HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
    if (roots == nullptr) {
        ec = boost::system::error_code(static_cast<int>(::GetLastError()),
                                       boost::system::system_category());
        return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    PCCERT_CONTEXT entry = nullptr;
    while ((entry = ::CertEnumCertificatesInStore(roots, entry)) != nullptr) {
        const unsigned char* der = entry->pbCertEncoded;
        X509* certificate = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
        if (certificate == nullptr)
            continue;                             // a root OpenSSL cannot read is not trusted
        X509_STORE_add_cert(store, certificate);  // a duplicate is refused harmlessly
        X509_free(certificate);
    }
    ::CertCloseStore(roots, 0);
#else
    context.set_default_verify_paths(ec);
#endif
}

}  // namespace clash::os
