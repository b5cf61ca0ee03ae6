/*
 * Runs a TLS server on one background thread that reads one HTTP request per connection, records
 * it and sends the canned response found by method and path. serve() polls and passes each
 * accepted socket to handle(), so connections are served strictly one after another. The test and
 * the server thread share routes and requests under the state's mutex. Sockets of silent answers
 * stay open until the destructor, which joins the thread before it closes them.
 */
#include "support/loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace vesk_test {

namespace {

// A socket BIO whose writes never raise SIGPIPE: a client that closes early (right after
// its handshake, or at its time-out) would otherwise end the test process at the
// server's next write, a session ticket or a reply.
int quiet_write(BIO* bio, const char* data, int length) {
  const auto fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  return static_cast<int>(::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
}
// Sets no retry flags, so a receive time-out (-1) ends the handshake or the read as an error.
int quiet_read(BIO* bio, char* data, int length) {
  const auto fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  return static_cast<int>(::recv(fd, data, static_cast<std::size_t>(length), 0));
}
// OpenSSL flushes the BIO during the handshake and takes 0 as a failure, so a flush must report 1
// although nothing is buffered here.
long quiet_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// The method table is built once and shared by all connections. It has no destroy callback, so
// freeing the BIO leaves the socket open and handle() can still choose between closing and keeping
// it.
BIO* quiet_socket_bio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quiet socket");
    BIO_meth_set_write(m, quiet_write);
    BIO_meth_set_read(m, quiet_read);
    BIO_meth_set_ctrl(m, quiet_ctrl);
    return m;
  }();
  BIO* bio = BIO_new(method);
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace

struct LoopbackHttpsServer::State {
  SSL_CTX* ctx = nullptr;
  mutable std::mutex mutex;
  std::map<std::string, CannedResponse> routes;
  std::vector<ReceivedRequest> requests;
  std::vector<int> held_open;  // connections of silent answers
};

LoopbackHttpsServer::LoopbackHttpsServer(PemPair server) : state_(std::make_unique<State>()) {
  state_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(server.certificate.data(), static_cast<int>(server.certificate.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(server.private_key.data(), static_cast<int>(server.private_key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(state_->ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(state_->ctx, key) != 1) {
    throw std::runtime_error("test server certificate rejected");
  }
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // The flag is set before the shutdown, so a serve() woken by it finds its loop over. The join
  // comes before the closes and SSL_CTX_free because handle() may still be using those resources.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  for (int fd : state_->held_open) ::close(fd);
  SSL_CTX_free(state_->ctx);
}

void LoopbackHttpsServer::route(const std::string& method, const std::string& path,
                                CannedResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->routes[method + " " + path] = std::move(response);
}

std::string LoopbackHttpsServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void LoopbackHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms bound makes the loop look at stopping_ again even when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
  }
}

void LoopbackHttpsServer::handle(int fd) {
  // Each receive waits at most 5 s, so a client that sends nothing cannot hold up the only thread,
  // and with it the destructor's join, for ever.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(state_->ctx);
  BIO* bio = quiet_socket_bio(fd);
  SSL_set_bio(ssl, bio, bio);
  bool keep_open = false;
  if (SSL_accept(ssl) == 1) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    while (true) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          const auto pos = data.find("Content-Length: ");
          if (pos != std::string::npos && pos < header_end) {
            // Only a match before the blank line counts, so body text cannot set the length. 16 is
            // the length of "Content-Length: ", and stoul stops at the line's end.
            content_length = std::stoul(data.substr(pos + 16));
          }
        }
      }
      // The 4 is the "\r\n\r\n" itself: with header_end at 60 and a body of 5 bytes, reading goes
      // on until 69 bytes are in.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    }
    if (header_end != std::string::npos) {
      ReceivedRequest request;
      const auto line_end = data.find("\r\n");
      const std::string line = data.substr(0, line_end);
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      // In "GET / HTTP/1.1" the spaces are at 3 and 5, so the path is 1 character from position 4.
      request.method = line.substr(0, sp1);
      request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
      for (std::size_t at = line_end + 2; at < header_end;) {
        const auto end = data.find("\r\n", at);
        const std::string header = data.substr(at, std::min(end, header_end) - at);
        std::string name = header.substr(0, header.find(':'));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.header_names.push_back(std::move(name));
        at = end + 2;
      }
      request.body = data.substr(header_end + 4, content_length);
      CannedResponse response{404, "not found", false};
      {
        // The request is recorded before a reply goes out, so a test that has its answer also
        // finds the request in requests(). The response is copied, so the write below runs without
        // the lock.
        std::lock_guard lock(state_->mutex);
        state_->requests.push_back(request);
        if (auto it = state_->routes.find(request.method + " " + request.path);
            it != state_->routes.end()) {
          response = it->second;
        }
      }
      if (response.silent) {
        // Neither a reply nor a TLS close is sent, so the client sees an open connection without
        // data.
        keep_open = true;
      } else {
        const std::string reply = "HTTP/1.1 " + std::to_string(response.status) +
                                  " Canned\r\nContent-Length: " +
                                  std::to_string(response.body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + response.body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
    }
  }
  SSL_free(ssl);
  if (keep_open) {
    std::lock_guard lock(state_->mutex);
    state_->held_open.push_back(fd);
  } else {
    ::close(fd);
  }
}

}  // namespace vesk_test
