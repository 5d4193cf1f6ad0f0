// The listening port: accepting within the bounds of connections at once and
// per address, and the port's TLS.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>
#include <optional>

#include "OV5loopState.h"

namespace ov5net {

namespace {

// Time to wait before accepting again after accept failed (for example when
// the process ran out of file descriptors), so a failing accept cannot spin.
constexpr int kAcceptRetryMs = 100;

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3
// has only such suites.
const char kServerTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Builds the base context shared by file certificates and the generated certificate. It sets TLS
// 1.2 as the minimum, turns renegotiation off, makes the server's cipher order win, and limits TLS
// 1.2 to the listed suites. The cipher list does not touch TLS 1.3 suites.
ssl::context NewServerContext() {
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                        ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(native, kServerTls12Ciphers);
    return context;
}

// The certificate chain is read first and the key only when the chain loads, so kKey means the
// chain was fine. `made` is set only on kNone; on failure it is left as it was.
ServerTlsError MakeServerContext(const ServerTls& settings, std::optional<ssl::context>& made) {
    ssl::context context = NewServerContext();
    SSL_CTX* native = context.native_handle();
    ServerTlsError result = ServerTlsError::kNone;
    error_code ec;
    context.use_certificate_chain_file(settings.certificateFile, ec);
    if (ec) {
        result = ServerTlsError::kCertificate;
    } else {
        context.use_private_key_file(settings.keyFile, ssl::context::pem, ec);
        // check_private_key reports a key that does not match the certificate as kKey.
        if (ec || SSL_CTX_check_private_key(native) != 1) result = ServerTlsError::kKey;
    }
    // What failed is said by the result; nothing of it may linger for the
    // next operation of this thread to find.
    ERR_clear_error();
    if (result == ServerTlsError::kNone) made.emplace(std::move(context));
    return result;
}

// How long a certificate made at start is valid: it is made anew at every
// start, and nobody checks it against a date that matters.
constexpr long kOwnCertificateSeconds = 10L * 365 * 24 * 60 * 60;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// A certificate for "ov5server" signed by its own new key: a random serial
// number, valid from a day ago (clocks of a LAN differ) for ten years.
bool MakeOwnCertificate(std::unique_ptr<EVP_PKEY, KeyFree>& key, std::unique_ptr<X509, CertificateFree>& made) {
    // Each call makes a new P-256 key.
    key.reset(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!key || !certificate) return false;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return false;
    // Clearing the top bit keeps the 128-bit serial positive, since DER integers are two's
    // complement.
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool numbered = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    // The BIGNUM is freed whether or not the conversion succeeded.
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // Version 2 is X.509 v3, since the field counts from zero. The && chain stops at the first
    // failing step.
    const bool ok = numbered && X509_set_version(certificate.get(), 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 60 * 60) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kOwnCertificateSeconds) != nullptr &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("ov5server"), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(certificate.get(), name) == 1 &&
                    X509_set_pubkey(certificate.get(), key.get()) == 1 &&
                    X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    if (ok) made = std::move(certificate);
    return ok;
}

}  // namespace

// Builds the context the listener would build and throws it away, so only the error value matters.
ServerTlsError CheckServerTls(const ServerTls& tls) {
    std::optional<ssl::context> context;
    return MakeServerContext(tls, context);
}

bool ReadCertificateValidity(const std::string& file, CertificateValidity& validity) {
    // Only the first certificate in the file is read.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
    std::tm notBefore{};
    std::tm notAfter{};
    const bool read = certificate != nullptr &&
                      ASN1_TIME_to_tm(X509_get0_notBefore(certificate.get()), &notBefore) == 1 &&
                      ASN1_TIME_to_tm(X509_get0_notAfter(certificate.get()), &notAfter) == 1;
    ERR_clear_error();
    if (!read) return false;
    // timegm reads the broken-down time as UTC, matching what ASN1_TIME_to_tm fills in.
    validity.notBefore = static_cast<long long>(timegm(&notBefore));
    validity.notAfter = static_cast<long long>(timegm(&notAfter));
    return true;
}

Listener::Listener(LoopState& loop) : m_Loop(loop), m_Acceptor(loop.io), m_AcceptRetry(loop.io) {}

bool Listener::Open(const std::string& address, int port) {
    // Ports 0 to 65535 are allowed. An acceptor that is already open refuses a second Open.
    if (port < 0 || port > 65535 || m_Acceptor.is_open()) return false;
    error_code ec;
    const asio::ip::address listenAddress = asio::ip::make_address(address, ec);
    if (ec) return false;
    const tcp::endpoint endpoint(listenAddress, static_cast<unsigned short>(port));
    m_Acceptor.open(endpoint.protocol(), ec);
    // reuse_address lets a restarted process bind the port while old connections are still in
    // TIME_WAIT.
    if (!ec) m_Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m_Acceptor.bind(endpoint, ec);
    if (!ec) m_Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Any failed step closes the acceptor, so a later Open can try again from scratch.
    if (ec) {
        error_code ignored;
        m_Acceptor.close(ignored);
        return false;
    }
    Accept();
    return true;
}

void Listener::Close() {
    error_code ec;
    m_Acceptor.close(ec);
    // Cancelling the retry timer stops a waiting retry from starting a new accept after Close.
    m_AcceptRetry.cancel();
}

ServerTlsError Listener::UseTls(const ServerTls& tls) {
    std::optional<ssl::context> context;
    const ServerTlsError result = MakeServerContext(tls, context);
    // On failure m_Tls and m_TlsOnly keep their earlier values.
    if (result != ServerTlsError::kNone) return result;
    m_Tls = std::move(context);
    m_TlsOnly = tls.only;
    return result;
}

bool Listener::UseOwnTls() {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertificateFree> certificate;
    ssl::context context = NewServerContext();
    SSL_CTX* native = context.native_handle();
    const bool ok = MakeOwnCertificate(key, certificate) && SSL_CTX_use_certificate(native, certificate.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(native, key.get()) == 1 && SSL_CTX_check_private_key(native) == 1;
    ERR_clear_error();
    if (!ok) return false;
    m_Tls.emplace(std::move(context));
    // A generated certificate never makes the port TLS-only, so plain connections are still
    // served.
    m_TlsOnly = false;
    return true;
}

void Listener::Accept() {
    // Every path except abort and shutdown calls Accept again exactly once, so there is always one
    // accept pending.
    m_Acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || m_Loop.shuttingDown) return;
        if (ec) {
            // A failed accept waits kAcceptRetryMs before trying again instead of spinning on the
            // same error.
            m_AcceptRetry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            m_AcceptRetry.async_wait([this](error_code waitError) {
                if (!waitError && !m_Loop.shuttingDown) Accept();
            });
            return;
        }
        error_code peerError;
        if (!TakePlace(AddressNumber(socket.remote_endpoint(peerError)))) {
            // Refused at once rather than held: the connections that are
            // held, logged-in clients among them, keep their places.
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            Accept();
            return;
        }
        // Drawn from the same counter as ConnectClient ids.
        const ConnectionId id = m_Loop.nextId++;
        // A null context means the session is served plainly.
        StartServerSession(m_Loop, id, std::move(socket), m_Tls ? &*m_Tls : nullptr, m_TlsOnly);
        Accept();
    });
}

bool Listener::TakePlace(unsigned peer) {
    // The total is checked first. With the defaults the 513th connection at once is refused,
    // whatever its address.
    if (m_OpenSessions >= m_Loop.limits.maxConnections) return false;
    // operator[] inserts a zero count for a new address.
    size_t& held = m_AddressSessions[peer];
    if (held >= m_Loop.limits.maxConnectionsPerAddress) {
        // A zero entry is left only when maxConnectionsPerAddress is 0. Erasing it keeps refused
        // addresses out of the map.
        if (held == 0) m_AddressSessions.erase(peer);
        return false;
    }
    ++held;
    ++m_OpenSessions;
    return true;
}

// Must pair with a successful TakePlace for the same peer number, or the counts drift.
void Listener::ReleasePlace(unsigned peer) {
    --m_OpenSessions;
    const auto found = m_AddressSessions.find(peer);
    if (found == m_AddressSessions.end()) return;
    // Counts that reach zero are erased, so the map holds only addresses that still have
    // connections.
    if (--found->second == 0) m_AddressSessions.erase(found);
}

}  // namespace ov5net
