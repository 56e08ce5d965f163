#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murmurel::testing {

// A key and certificate in PEM.
struct TestTlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

// A certificate authority made for one test run: clients are told to trust its
// certificate, servers get certificates it issues.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // A server certificate for names such as "IP:127.0.0.1,DNS:localhost".
  TestTlsIdentity issue(const std::string& subjectAltNames) const;
  void writeCertificate(const std::filesystem::path& file) const;

 private:
  struct Parts;
  Parts* parts_;
};

// An HTTPS server on 127.0.0.1 (a free port) that answers each request as the test
// says and records what it received. One thread per connection; stopped and joined by
// the destructor, which also ends connections that are held open.
class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  struct Reply {
    enum class Kind { respond, silent, endless, raw };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;  // or the raw bytes

    static Reply respond(int status, std::string body = {}) { return {Kind::respond, status, std::move(body)}; }
    // Reads the request and never answers.
    static Reply silent() { return {Kind::silent, 0, {}}; }
    // Sends the status and headers, then body bytes until the client goes away.
    static Reply endless(int status) { return {Kind::endless, status, {}}; }
    // Sends these bytes instead of an HTTP answer.
    static Reply raw(std::string bytes) { return {Kind::raw, 0, std::move(bytes)}; }
  };

  using Handler = std::function<Reply(const Request&)>;

  HttpsTestServer(const TestTlsIdentity& identity, Handler handler);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void setHandler(Handler handler);
  std::vector<Request> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  void* context_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<Request> requests_;
  std::set<int> openConnections_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace murmurel::testing
