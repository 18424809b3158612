#include "support/tls_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/uuid.hpp"

namespace tvl::test {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// The certificate is given as both issuer and subject, as a self-signed one needs. X509_add_ext
// keeps its own copy, so the local extension is freed.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("tls server: bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Appends the loopback names once, for the whole process, so clients that honour no_proxy reach
// this server directly.
void bypass_proxies_for_loopback() {
  const char* current = std::getenv("no_proxy");
  std::string value = current ? current : "";
  if (value.find("127.0.0.1") == std::string::npos) {
    if (!value.empty()) value += ",";
    value += "127.0.0.1,localhost";
    ::setenv("no_proxy", value.c_str(), 1);
  }
}

}  // namespace

struct TlsTestServer::Impl {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, TlsRoute> routes;
  std::vector<TlsRequest> requests;

  // False when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for gives the predicate's value, so true here means the full time passed without stop.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
};

// The port is bound before the thread starts, so url() is right at once. The final loop waits
// until the server runs, so a test's first request is not refused.
TlsTestServer::TlsTestServer() : impl_(std::make_unique<Impl>()) {
  bypass_proxies_for_loopback();
  impl_->key.reset(EVP_EC_gen("P-256"));
  impl_->cert.reset(X509_new());
  if (!impl_->key || !impl_->cert) throw std::runtime_error("tls server: key generation failed");
  X509* cert = impl_->cert.get();
  // Version value 2 means X.509 v3, which the extensions need. Validity starts an hour back and
  // lasts a day.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, impl_->key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, impl_->key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("tls server: signing failed");

  ca_file_ = std::filesystem::temp_directory_path() / ("tvl-test-ca-" + new_uuid_v4() + ".pem");
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (!f) throw std::runtime_error("tls server: cannot write the CA file");
  PEM_write_X509(f, cert);
  std::fclose(f);

  impl_->server = std::make_unique<httplib::SSLServer>(cert, impl_->key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("tls server: invalid TLS context");
  // The handler captures Impl rather than this. stop joins the server thread before impl_ can be
  // destroyed.
  Impl* impl = impl_.get();
  impl_->server->Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    std::optional<TlsRoute> found;
    {
      // The lock is dropped before any delay, so route() and requests() never wait on a slow
      // answer.
      std::lock_guard lock(impl->mu);
      impl->requests.push_back({req.path, req.get_header_value("User-Agent")});
      if (auto it = impl->routes.find(req.path); it != impl->routes.end()) found = it->second;
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (found->head_delay.count() > 0 && !impl->pause(found->head_delay)) return;
    res.status = found->status;
    if (found->location) res.set_header("Location", *found->location);
    // Chunked bodies go out in slices of at most 64 KiB; offset counts the bytes already sent.
    if (found->chunked) {
      auto body = std::make_shared<std::string>(found->body);
      res.set_chunked_content_provider(
          found->content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
              sink.done();
              return true;
            }
            return sink.write(body->data() + offset, std::min<std::size_t>(64 * 1024, body->size() - offset));
          });
      return;
    }
    if (!found->stall_after) {
      res.set_content(found->body, found->content_type);
      return;
    }
    // The copy is shared because the provider may run after the handler returns. With a 10-byte
    // body and stall_after 4, offset 0 sends bytes 0 to 3; offset 4 then pauses for stall and
    // sends the other 6. A stall_after past the end is clamped, and a pause cut short by stop
    // returns false to abort.
    auto route = std::make_shared<TlsRoute>(*found);
    res.set_content_provider(route->body.size(), route->content_type,
                             [impl, route](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t first = std::min(*route->stall_after, route->body.size());
                               if (offset < first)
                                 return sink.write(route->body.data() + offset, first - offset);
                               if (!impl->pause(route->stall)) return false;
                               return sink.write(route->body.data() + offset, route->body.size() - offset);
                             });
  });
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("tls server: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsTestServer::~TlsTestServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

// Setting stopping under the lock before notifying means no pause can miss it. The joinable check
// keeps the destructor's second call from joining twice.
void TlsTestServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TlsTestServer::route(const std::string& path, TlsRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(route);
}

std::string TlsTestServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<TlsRequest> TlsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tvl::test
