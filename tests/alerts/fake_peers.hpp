#pragma once
// Stand-ins for the outside parties of the notification channels, on
// 127.0.0.1: a mail server (optionally with STARTTLS over a certificate made
// on the spot) and an HTTP endpoint for the Telegram API and Discord
// webhooks. Both record what they received.
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace alerttest {

// A self-signed certificate for "localhost", "mail.example.test" and
// 127.0.0.1, made with the OpenSSL API. Its own authority: a client that
// trusts certPath() accepts it.
class TestCert {
 public:
  TestCert();
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;
  const std::string& certPath() const { return certPath_; }
  SSL_CTX* serverContext() const { return ctx_; }

 private:
  std::string dir_;
  std::string certPath_;
  SSL_CTX* ctx_ = nullptr;
};

// A connection read line by line, in plain text or TLS.
class LineConn {
 public:
  explicit LineConn(int fd) : fd_(fd) {}
  ~LineConn();
  // A line without its line end; false on close, error or 5 s of silence.
  bool ReadLine(std::string& line);
  // Blocks until the peer closes (or 30 s pass), answering nothing.
  void WaitForClose();
  bool Write(std::string_view s);
  bool StartTLS(SSL_CTX* ctx);
  bool tls() const { return ssl_ != nullptr; }
  // Raw bytes until the head's end, then `bodyLen` bytes.
  bool ReadHead(std::string& head);
  bool ReadExact(std::string& out, size_t n);

 private:
  bool fill(int timeoutMs);
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Accepts connections on 127.0.0.1 one at a time on its own thread.
class LoopbackServer {
 public:
  LoopbackServer();
  virtual ~LoopbackServer();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 protected:
  void Start();
  // Called for every connection; must return when the peer goes.
  virtual void Serve(LineConn& c) = 0;
  // Derived destructors call this before their members go.
  void Stop();

 private:
  void Run();
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

struct SmtpOptions {
  bool startTLS = false;     // offer STARTTLS (needs a certificate)
  bool auth = false;         // offer AUTH PLAIN
  bool rejectEHLO = false;   // answer EHLO with 502
  bool hang = false;         // greet, then never answer
  int authCode = 235;
};

struct SmtpSession {
  std::vector<std::string> commands;  // every command line; AUTH lines included
  bool tls = false;                   // STARTTLS completed
  bool authSeen = false;
  bool authOverTLS = false;
  std::string authPlain;  // the decoded PLAIN response: "\0user\0pass"
  std::string mailFrom;   // the MAIL FROM argument, as sent
  std::string rcptTo;
  std::string data;       // message with dots un-stuffed, lines joined by CR LF
  bool dataComplete = false;
  bool quit = false;
};

class FakeSmtp : public LoopbackServer {
 public:
  explicit FakeSmtp(SmtpOptions o, const TestCert* cert = nullptr);
  ~FakeSmtp() override;
  std::vector<SmtpSession> Sessions();

 private:
  void Serve(LineConn& c) override;
  SmtpOptions o_;
  const TestCert* cert_;
  std::mutex mu_;
  std::vector<SmtpSession> sessions_;
};

struct HttpRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive, "" when absent
};

struct HttpOptions {
  int status = 200;
  bool redirectLoop = false;  // every request answered 302 to another path
  bool hang = false;          // read the request, never answer
};

class FakeHttp : public LoopbackServer {
 public:
  explicit FakeHttp(HttpOptions o);
  ~FakeHttp() override;
  std::vector<HttpRecord> Requests();
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  void Serve(LineConn& c) override;
  HttpOptions o_;
  std::mutex mu_;
  std::vector<HttpRecord> requests_;
};

}  // namespace alerttest
