/*
 * Runs fake network peers on the loopback interface for tests. A self-signed certificate and a TLS
 * server context are built in memory, and only the certificate is written to a temporary
 * directory. A buffered line reader works over a socket and can switch to TLS partway through. A
 * listener thread accepts one connection at a time and passes each to a derived class's Serve. The
 * SMTP peer answers according to its options, and the HTTP peer parses one request per connection;
 * both record what they receive under a mutex. Derived constructors call Start only after their
 * members exist, and derived destructors call Stop so the thread is joined before those members
 * go.
 */
#include "alerts/fake_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace alerttest {

// ---- certificate ------------------------------------------------------------

namespace {

// Builds one extension from an OpenSSL config string, with this certificate as both subject and
// issuer context. That lets values such as the subject key identifier "hash" be worked out from
// the certificate itself. A string that fails to parse throws.
void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCert::TestCert() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/torvane-cert-XXXXXX";
  dir_ = mkdtemp(tmpl);
  certPath_ = dir_ + "/cert.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate key");
  // The value 2 selects X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // The certificate is valid from one hour ago until a day ahead, so small clock differences
  // between the two ends do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                             -1, 0);
  // Issuer equals subject. Together with CA:TRUE and keyCertSign, the certificate acts as its own
  // trust anchor.
  X509_set_issuer_name(cert, name);
  addExt(cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExt(cert, NID_ext_key_usage, "serverAuth");
  addExt(cert, NID_subject_key_identifier, "hash");
  // The alternative names let a client check the peer either by host name or by the loopback IP.
  addExt(cert, NID_subject_alt_name, "DNS:localhost,DNS:mail.example.test,IP:127.0.0.1");
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate sign");

  // The PEM file holds only the certificate, which is all a client needs in order to trust it; the
  // private key stays in memory.
  FILE* f = std::fopen(certPath_.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TestCert::~TestCert() {
  SSL_CTX_free(ctx_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// ---- line connection --------------------------------------------------------

LineConn::~LineConn() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  ::close(fd_);
}

// Appends one read of up to 4096 bytes to buf_. Under TLS, bytes that OpenSSL has already
// decrypted are not visible on the socket, so poll is skipped when SSL_pending reports some.
// Returns false on timeout, error or peer close.
bool LineConn::fill(int timeoutMs) {
  if (!(ssl_ && SSL_pending(ssl_) > 0)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
  }
  char tmp[4096];
  int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::read(fd_, tmp, sizeof tmp));
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// Splits at LF and drops a trailing CR, so both line endings work. For example, buf_ "EHLO
// x\r\nQUIT" yields "EHLO x" and leaves "QUIT" buffered.
bool LineConn::ReadLine(std::string& line) {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      buf_.erase(0, nl + 1);
      return true;
    }
    if (!fill(5000)) return false;
  }
}

// Cuts the head through its blank line. Body bytes that arrived in the same read stay in buf_ for
// ReadExact.
bool LineConn::ReadHead(std::string& head) {
  for (;;) {
    auto end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      return true;
    }
    if (!fill(5000)) return false;
  }
}

bool LineConn::ReadExact(std::string& out, size_t n) {
  while (buf_.size() < n)
    if (!fill(5000)) return false;
  out = buf_.substr(0, n);
  buf_.erase(0, n);
  return true;
}

// Discards input until read returns 0 or fails. Polling in 100 ms steps lets the 30 s limit be
// checked.
void LineConn::WaitForClose() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char tmp[512];
      if (::read(fd_, tmp, sizeof tmp) <= 0) return;
    }
  }
}

// Loops because a single SSL_write or send may take fewer bytes than asked. MSG_NOSIGNAL turns a
// write to a closed peer into a false return instead of SIGPIPE.
bool LineConn::Write(std::string_view s) {
  while (!s.empty()) {
    int n = ssl_ ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                 : static_cast<int>(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Runs the server side of the handshake on the same socket. buf_ is cleared so that plaintext
// buffered after STARTTLS is not read as part of the encrypted stream. On failure, ssl_ is reset
// so tls() reports false.
bool LineConn::StartTLS(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  SSL_set_fd(ssl_, fd_);
  buf_.clear();
  if (SSL_accept(ssl_) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
  return true;
}

// ---- loopback server --------------------------------------------------------

LoopbackServer::LoopbackServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0, left by value-initialisation, asks the kernel for a free port; getsockname reads back
  // which one it chose.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error("listen on 127.0.0.1");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackServer::~LoopbackServer() {
  Stop();
  ::close(listenFd_);
}

// Run calls the virtual Serve, so Start must come only after the derived object is fully built.
void LoopbackServer::Start() { thread_ = std::thread([this] { Run(); }); }

void LoopbackServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Polls in 50 ms steps so that stop_ is noticed. Connections are served in turn on this thread, so
// a blocking Serve delays both later connections and Stop. The count rises before Serve, which
// lets tests see whether any client connected.
void LoopbackServer::Run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    LineConn c(fd);
    Serve(c);
  }
}

// ---- SMTP -------------------------------------------------------------------

namespace {

// Uppercases the text before the first space; a line with no space is used whole. For example,
// "mail FROM:<a>" gives "MAIL".
std::string upperWord(const std::string& line) {
  std::string w = line.substr(0, line.find(' '));
  for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return w;
}

// EVP_DecodeBlock counts padding as output bytes, so the output is shortened by the number of
// trailing '=' characters. For example, "YQ==" decodes to 3 bytes, less 2 for padding, giving "a".
std::string base64Decode(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

FakeSmtp::FakeSmtp(SmtpOptions o, const TestCert* cert) : o_(o), cert_(cert) { Start(); }

FakeSmtp::~FakeSmtp() { Stop(); }

std::vector<SmtpSession> FakeSmtp::Sessions() {
  std::lock_guard lk(mu_);
  return sessions_;
}

// The session slot is addressed by index, not by reference, because later emplace_back calls may
// reallocate the vector. record applies each update to that slot under the lock.
void FakeSmtp::Serve(LineConn& c) {
  size_t idx;
  {
    std::lock_guard lk(mu_);
    sessions_.emplace_back();
    idx = sessions_.size() - 1;
  }
  auto record = [&](auto&& f) {
    std::lock_guard lk(mu_);
    f(sessions_[idx]);
  };
  if (!c.Write("220 fake.test ESMTP ready\r\n")) return;
  if (o_.hang) {
    c.WaitForClose();
    return;
  }
  std::string line;
  while (c.ReadLine(line)) {
    record([&](SmtpSession& s) { s.commands.push_back(line); });
    const std::string verb = upperWord(line);
    if (verb == "EHLO") {
      if (o_.rejectEHLO) {
        c.Write("502 5.5.2 EHLO not implemented\r\n");
        continue;
      }
      std::string answer = "250-fake.test greets you\r\n";
      // STARTTLS is offered only while the link is still plain, so the EHLO repeated after the
      // upgrade no longer lists it.
      if (o_.startTLS && cert_ && !c.tls()) answer += "250-STARTTLS\r\n";
      if (o_.auth) answer += "250-AUTH PLAIN LOGIN\r\n";
      answer += "250 8BITMIME\r\n";
      c.Write(answer);
    } else if (verb == "HELO") {
      c.Write("250 fake.test\r\n");
    } else if (verb == "STARTTLS" && o_.startTLS && cert_) {
      c.Write("220 2.0.0 go ahead\r\n");
      if (!c.StartTLS(cert_->serverContext())) return;
      record([&](SmtpSession& s) { s.tls = true; });
    } else if (verb == "AUTH") {
      // 11 is the length of "AUTH PLAIN ". Without an initial response, the server sends an empty
      // 334 challenge and reads the response as the next line.
      std::string arg = line.size() > 11 ? line.substr(11) : "";  // after "AUTH PLAIN "
      if (arg.empty()) {
        c.Write("334 \r\n");
        if (!c.ReadLine(arg)) return;
      }
      const bool tls = c.tls();
      record([&](SmtpSession& s) {
        s.authSeen = true;
        s.authOverTLS = tls;
        s.authPlain = base64Decode(arg);
      });
      // Any code other than 235 becomes a failure reply; for example, 535 gives "535 5.7.8 no".
      c.Write(o_.authCode == 235 ? "235 2.7.0 ok\r\n" : std::to_string(o_.authCode) + " 5.7.8 no\r\n");
    } else if (verb == "MAIL") {
      // Keeps everything after the first colon, angle brackets included; a repeated command
      // overwrites the earlier value.
      record([&](SmtpSession& s) { s.mailFrom = line.substr(line.find(':') + 1); });
      c.Write("250 2.1.0 ok\r\n");
    } else if (verb == "RCPT") {
      record([&](SmtpSession& s) { s.rcptTo = line.substr(line.find(':') + 1); });
      c.Write("250 2.1.5 ok\r\n");
    } else if (verb == "DATA") {
      c.Write("354 end with .\r\n");
      // A line holding only "." ends the data. Other lines lose one leading dot, so "..two"
      // becomes ".two", and lines are joined by CRLF with none at the end.
      std::string data;
      bool first = true, complete = false;
      while (c.ReadLine(line)) {
        if (line == ".") {
          complete = true;
          break;
        }
        if (line.starts_with(".")) line.erase(0, 1);
        if (!first) data += "\r\n";
        data += line;
        first = false;
      }
      record([&](SmtpSession& s) {
        s.data = data;
        s.dataComplete = complete;
      });
      // A body cut off by a close or timeout is stored as incomplete, and no 250 reply is sent.
      if (!complete) return;
      c.Write("250 2.0.0 queued\r\n");
    } else if (verb == "QUIT") {
      record([&](SmtpSession& s) { s.quit = true; });
      c.Write("221 2.0.0 bye\r\n");
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      c.Write("250 ok\r\n");
    } else {
      c.Write("500 unknown command\r\n");
    }
  }
}

// ---- HTTP -------------------------------------------------------------------

std::string HttpRecord::Header(std::string_view name) const {
  // Returns the value of the first header whose name matches ignoring case.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  return {};
}

FakeHttp::FakeHttp(HttpOptions o) : o_(o) { Start(); }

FakeHttp::~FakeHttp() { Stop(); }

std::vector<HttpRecord> FakeHttp::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeHttp::Serve(LineConn& c) {
  std::string head;
  if (!c.ReadHead(head)) return;
  HttpRecord r;
  size_t pos = head.find("\r\n");
  std::string first = head.substr(0, pos);
  // In "POST /path HTTP/1.1", the method is the text before the first space and the target is the
  // text between that space and the last one.
  r.method = first.substr(0, first.find(' '));
  r.target = first.substr(first.find(' ') + 1);
  r.target = r.target.substr(0, r.target.rfind(' '));
  size_t len = 0;
  for (size_t at = pos + 2; at < head.size();) {
    size_t e = head.find("\r\n", at);
    if (e == at || e == std::string::npos) break;
    std::string h = head.substr(at, e - at);
    auto colon = h.find(':');
    std::string k = h.substr(0, colon), v = h.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    // Only Content-Length sets the body size; without it, the request is taken to have no body.
    if (strcasecmp(k.c_str(), "content-length") == 0) len = std::stoul(v);
    r.headers.emplace_back(k, v);
    at = e + 2;
  }
  if (len && !c.ReadExact(r.body, len)) return;
  {
    std::lock_guard lk(mu_);
    // The request is recorded before any reply, so hang and redirect requests are counted too.
    requests_.push_back(r);
  }
  if (o_.hang) {
    c.WaitForClose();
    return;
  }
  if (o_.redirectLoop) {
    // The connection count in Location gives each redirect a new path, so a client following
    // redirects never sees a repeat.
    c.Write("HTTP/1.1 302 Found\r\nLocation: /again" + std::to_string(connections()) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string body = "{\"ok\":true}";
  // A 204 reply carries neither Content-Length nor a body. Every other status sends the small JSON
  // body with its length.
  c.Write("HTTP/1.1 " + std::to_string(o_.status) + " Status\r\nContent-Type: application/json\r\n" +
          (o_.status == 204 ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
          "Connection: close\r\n\r\n" + (o_.status == 204 ? std::string() : body));
}

}  // namespace alerttest
