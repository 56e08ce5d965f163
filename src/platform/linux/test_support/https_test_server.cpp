/*
 * Builds a short-lived TLS chain and an HTTPS server on the loopback interface for tests.
 * TestCertificateAuthority makes a self-signed P-256 authority and issues server certificates
 * returned as PEM; HttpsTestServer loads such an identity into an SSL_CTX, listens on a
 * kernel-chosen port and runs acceptLoop on its own thread, starting one serve thread per
 * connection. Each connection reads one request, records it, asks the handler (replaceable through
 * setHandler) for a Reply and writes it before closing. mutex_ guards the handler, the recorded
 * requests, the set of open sockets and stopping_; the destructor sets stopping_, shuts down open
 * sockets, wakes the acceptor through a pipe and joins every thread.
 */
#include "platform/linux/test_support/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace murmurel::testing {
namespace {

// 16 MiB, applied both to the bytes buffered while looking for the end of the headers and to the
// declared Content-Length.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

[[noreturn]] void failWithTlsError(const std::string& what) {
  char text[256] = {};
  // Only the oldest error on OpenSSL's queue goes into the message.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Both issuer and subject are set so that values computed from them, such as the "hash" subject
  // key identifier, can be derived. X509_add_ext adds a copy, which is why the extension is freed
  // after it is appended.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) failWithTlsError("extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A fresh P-256 key and a certificate for it, signed by the issuer (itself when null).
X509* makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                      const std::string& subjectAltNames) {
  // Shared by every certificate made in the process, so each gets its own serial even across
  // authorities.
  static std::atomic<long> serial{1};
  X509* certificate = X509_new();
  // Version value 2 is X.509 v3, the version that carries extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Valid from one hour before now until 7 × 86400 seconds, that is seven days, after it.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key below.
  X509* signer = issuer != nullptr ? issuer : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  // An authority gets CA:TRUE and certificate-signing usage; a server certificate gets CA:FALSE,
  // server authentication and the caller's subject alternative names, which the authority path
  // ignores.
  if (authority) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, signer, NID_subject_alt_name, subjectAltNames.c_str());
  }
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  if (X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) failWithTlsError("sign");
  return certificate;
}

std::string pem(X509* certificate) {
  // The PEM is written to a memory BIO and copied into a string before the BIO is freed, because
  // data points into the BIO's own buffer.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Written unencrypted: no cipher and no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

bool writeAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int length, so at most 1 MiB goes per call; the first failure returns
    // false with earlier chunks already sent.
    const int written = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads one request; false when the connection ends first or it is too large.
bool readRequest(SSL* ssl, HttpsTestServer::Request& request) {
  // Reads until the blank line ending the headers, then parses. The request line is split at its
  // first two spaces, so "POST /v1 HTTP/1.1" gives method "POST" and target "/v1". Header names
  // are lowercased, leading spaces are trimmed from values, and a repeated name keeps its last
  // value. The body is whatever followed the headers plus further reads until Content-Length bytes
  // are present.
  std::string data;
  char buffer[16384];
  std::size_t headerEnd = std::string::npos;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0 || data.size() > kMaxRequestBytes) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t lineEnd = data.find("\r\n");
  const std::string requestLine = data.substr(0, lineEnd);
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // lineEnd sits on the "\r\n" ending the previous line; the loop stops when it reaches headerEnd,
  // the start of the blank-line terminator.
  while (lineEnd < headerEnd) {
    const std::size_t next = data.find("\r\n", lineEnd + 2);
    const std::string line = data.substr(lineEnd + 2, next - lineEnd - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[lower(line.substr(0, colon))] = value;
    }
    lineEnd = next;
  }
  std::size_t length = 0;
  if (const auto found = request.headers.find("content-length"); found != request.headers.end()) {
    length = std::stoul(found->second);
  }
  if (length > kMaxRequestBytes) return false;
  // Skips the four-byte terminator; bytes already read past it are the start of the body, possibly
  // all of it.
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct TestCertificateAuthority::Parts {
  // The authority's key and self-signed certificate, freed by the destructor.
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : parts_(new Parts) {
  parts_->key = EVP_EC_gen("P-256");
  if (parts_->key == nullptr) failWithTlsError("key");
  parts_->certificate = makeCertificate(parts_->key, commonName, nullptr, nullptr, true, "");
}

TestCertificateAuthority::~TestCertificateAuthority() {
  X509_free(parts_->certificate);
  EVP_PKEY_free(parts_->key);
  delete parts_;
}

TestTlsIdentity TestCertificateAuthority::issue(const std::string& subjectAltNames) const {
  // Every call makes a new key. The common name is fixed, only the alternative names vary; the PEM
  // copies are returned and the OpenSSL objects freed.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) failWithTlsError("key");
  X509* certificate = makeCertificate(key, "murmurel test server", parts_->certificate, parts_->key, false,
                                      subjectAltNames);
  TestTlsIdentity identity{pem(certificate), pem(key)};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return identity;
}

void TestCertificateAuthority::writeCertificate(const std::filesystem::path& file) const {
  // Replaces the file's contents with the authority certificate alone.
  std::ofstream(file, std::ios::binary) << pem(parts_->certificate);
}

HttpsTestServer::HttpsTestServer(const TestTlsIdentity& identity, Handler handler) : handler_(std::move(handler)) {
  // A client that hangs up while the server writes must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) failWithTlsError("SSL_CTX_new");
  context_ = context;
  BIO* certificateBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
  // The PEM is parsed into temporary objects; SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey
  // take their own references, so the locals are freed whether or not loading worked.
  X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  BIO_free(certificateBio);
  BIO* keyBio = BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool loaded = certificate != nullptr && key != nullptr && SSL_CTX_use_certificate(context, certificate) == 1 &&
                      SSL_CTX_use_PrivateKey(context, key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!loaded) failWithTlsError("load identity");

  // The zeroed address means port 0, so the kernel picks a free port and getsockname reads it
  // back. The wake pipe lets the destructor interrupt the acceptor's poll.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    // Shutting down open sockets under the lock makes a serve thread blocked in a read or write
    // return, so the joins below can finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : openConnections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Releases serve threads waiting in the silent case.
  stopped_.notify_all();
  const char byte = 0;
  // Any byte on the wake pipe ends acceptLoop.
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFds_[1], &byte, 1);
  // The acceptor is joined before connections_ is walked, since it is the thread that appends to
  // that vector.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpsTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // Waits with no timeout; an interrupted poll is retried, any other failure ends the loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // stopping_ is checked under the same lock the destructor takes, so a socket accepted after
    // the destructor's shutdown pass is closed here instead of being served with nothing to end
    // it.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openConnections_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection. A failed handshake or read goes straight to cleanup without
// recording anything. The request is recorded before the handler runs, and the handler is copied
// so it runs outside the lock while setHandler may swap it; with no handler the answer is 200 with
// an empty body.
void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  Request request;
  if (SSL_accept(ssl) == 1 && readRequest(ssl, request)) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    const Reply reply = handler ? handler(request) : Reply::respond(200);
    switch (reply.kind) {
      case Reply::Kind::respond:
        // A complete answer with Content-Length and Connection: close.
        writeAll(ssl, "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body);
        break;
      case Reply::Kind::silent: {
        // Blocks until the destructor sets stopping_; the socket is shut down at the same moment.
        std::unique_lock lock(mutex_);
        stopped_.wait(lock, [&] { return stopping_; });
        break;
      }
      case Reply::Kind::endless: {
        // Sends status and headers without a length, opens a JSON string, then streams 16 KiB
        // chunks of 'x' until a write fails or stopping_ is set.
        writeAll(ssl, "HTTP/1.1 " + std::to_string(reply.status) +
                          " Test\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{\"error\":\"");
        const std::string chunk(16 * 1024, 'x');
        while (writeAll(ssl, chunk)) {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        break;
      }
      case Reply::Kind::raw:
        // The bytes go out exactly as given.
        writeAll(ssl, reply.body);
        break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // The descriptor leaves the open set under the lock before it is closed, so the destructor never
  // shuts down a number the system has already reused.
  std::lock_guard lock(mutex_);
  openConnections_.erase(fd);
  ::close(fd);
}

}  // namespace murmurel::testing
