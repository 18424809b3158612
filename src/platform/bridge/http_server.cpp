#include "platform/bridge/http_server.hpp"

#include <atomic>
#include <charconv>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"

namespace tvl::platform::bridge {

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto KEEPALIVE_EVERY = 15s;
// A body or a reply may take the head's deadline plus its size at this rate; loopback runs far
// faster.
constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024 * 1024;
// What a client that sends nothing more may hold of an event stream's writer.
constexpr auto STREAM_WRITE_DEADLINE = 30s;
// How long a stopping server lets the last replies go out.
constexpr auto STOP_GRACE = 2s;

constexpr std::string_view GONE = "the application is shutting down";

// Errors of the connection itself, after which nothing can be answered.
bool connection_gone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec.category() == net::error::get_system_category() ||
         ec.category() == net::error::get_misc_category();
}

std::string size_text(std::uint64_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes / 1024) + " KiB";
}

// Posts to the loop while the server runs: answers given after it stopped are dropped.
class LoopPost {
 public:
  explicit LoopPost(net::io_context& ioc) : ioc_(&ioc) {}
  template <class F>
  void post(F fn) {
    std::lock_guard lock(mu_);
    if (ioc_ != nullptr) net::post(*ioc_, std::move(fn));
  }
  void close() {
    std::lock_guard lock(mu_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mu_;
  net::io_context* ioc_;
};

class Connection;

}  // namespace

class Server::Impl {
 public:
  Impl(RequestHandler& handler, ServerLimits limits) : handler(handler), limits(limits) {}
  // Connections that wait for an answer end here, while the loop they belong to still exists.
  ~Impl() {
    replies->close();
    awaiting.clear();
  }

  Result<int> bind(int port);
  void start();
  void stop();
  void accept();
  std::chrono::milliseconds size_deadline(std::uint64_t bytes) const {
    return limits.head_deadline + std::chrono::milliseconds(bytes * 1000 / MIN_BYTES_PER_SECOND);
  }

  RequestHandler& handler;
  const ServerLimits limits;
  std::atomic<bool> stopping = false;

  // Loop thread only. Declared before the loop: connections still held by its handlers leave
  // these as it goes.
  // Connections that have not shown the token, oldest first.
  std::list<Connection*> unproven;
  // Every connection, for the stop.
  std::list<Connection*> all;
  // Connections whose request is with the handler; each is held here until its answer comes.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> awaiting;
  std::size_t live = 0;
  net::steady_timer* grace = nullptr;

  net::io_context ioc{1};
  std::shared_ptr<LoopPost> replies = std::make_shared<LoopPost>(ioc);
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
};

namespace {

// One connection, served on the loop's thread only. Until it has shown the token it counts among
// the connections that may be closed to make room.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.live;
    all_pos_ = server_.all.insert(server_.all.end(), this);
  }

  ~Connection() {
    leave_unproven();
    if (stream_source_) stream_source_->on_more(nullptr);
    server_.all.erase(all_pos_);
    if (--server_.live == 0 && server_.grace != nullptr) server_.grace->cancel();
  }

  void start() { read_head(); }

  // Ends the connection at once (the oldest unproven one makes room, or the server stops).
  void drop() {
    auto keep = shared_from_this();
    leave_unproven();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    server_.awaiting.erase(this);
  }

  // The handler's answer, unless the connection stopped waiting for it.
  void answer(Response res) {
    auto it = server_.awaiting.find(this);
    if (it == server_.awaiting.end()) return;
    auto self = std::move(it->second);
    server_.awaiting.erase(it);
    write(std::move(res));
  }

  // Whether the stop may close it now: it waits for a client that may never send.
  bool idle() const { return state_ == State::head || state_ == State::body || state_ == State::draining; }

 private:
  enum class State { head, body, awaiting, writing, draining, streaming };

  void read_head();
  void on_head(beast::error_code ec);
  void read_body(Request req);
  void on_body(beast::error_code ec, Request req);
  void dispatch(Request req);
  void write(Response res);
  void refuse(int status, std::string_view text);
  void drain();
  void start_stream(std::shared_ptr<StreamSource> source, const Response& res);
  void flush_stream();
  void arm_keepalive();
  void end_stream();
  void cut_stream();

  void enter_unproven() {
    leave_unproven();
    unproven_pos_ = server_.unproven.insert(server_.unproven.end(), this);
  }
  void leave_unproven() {
    if (!unproven_pos_) return;
    server_.unproven.erase(*unproven_pos_);
    unproven_pos_.reset();
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{server_.limits.max_head + 16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::span_body<const char>>> out_;
  // What out_ points into, kept until it has gone out.
  std::shared_ptr<const std::string> out_body_;
  State state_ = State::head;
  bool head_only_ = false;
  bool keep_alive_ = false;
  bool shown_token_ = false;
  std::list<Connection*>::iterator all_pos_;
  // Its place among the connections that have not shown the token, while it is one of them.
  std::optional<std::list<Connection*>::iterator> unproven_pos_;
  // A refused connection's bytes are dropped until this time, and no longer.
  std::chrono::steady_clock::time_point drain_until_;
  std::uint64_t drained_ = 0;
  // The event stream, when this connection carries one.
  std::shared_ptr<StreamSource> stream_source_;
  // What is being written: the head and the chunk's size line, then the stream's own pieces.
  std::string wire_;
  std::vector<StreamSource::Piece> sending_;
  std::vector<net::const_buffer> buffers_;
  bool writing_ = false;
  bool last_sent_ = false;
  bool idle_due_ = false;
  std::optional<net::steady_timer> keepalive_;
};

// Shared by the copies of one responder: the first answer goes to the loop, and one that never
// comes is given for it.
struct PendingAnswer {
  PendingAnswer(std::weak_ptr<Connection> c, std::shared_ptr<LoopPost> l)
      : conn(std::move(c)), loop(std::move(l)) {}
  ~PendingAnswer() { send(error_response(503, GONE)); }
  void send(Response res) {
    if (sent.exchange(true)) return;
    loop->post([conn = conn, res = std::move(res)]() mutable {
      if (auto c = conn.lock()) c->answer(std::move(res));
    });
  }
  std::weak_ptr<Connection> conn;
  std::shared_ptr<LoopPost> loop;
  std::atomic<bool> sent = false;
};

void Connection::read_head() {
  if (server_.stopping) return drop();
  state_ = State::head;
  parser_.emplace();
  parser_->header_limit(server_.limits.max_head);
  parser_->body_limit(server_.limits.max_body);
  // Its place goes to the back: the oldest is what has waited longest since its last request began.
  if (!shown_token_) enter_unproven();
  stream_.expires_after(server_.limits.head_deadline);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
}

void Connection::on_head(beast::error_code ec) {
  if (ec == http::error::header_limit)
    return refuse(431, "the request head is larger than " + size_text(server_.limits.max_head));
  // A Content-Length beyond the limit is refused with the head.
  if (ec == http::error::body_limit)
    return refuse(413, "the body is larger than " + size_text(server_.limits.max_body));
  if (ec && connection_gone(ec)) return drop();
  if (ec) return refuse(400, "malformed request: " + ec.message());
  const auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  read_target(std::string_view(msg.target().data(), msg.target().size()), req);
  for (const auto& field : msg)
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // Nothing of a refused request goes further: its body is never read as a request.
  auto screening = server_.handler.screen(req);
  if (screening.refusal) return refuse(screening.refusal->status, screening.refusal->text);
  if (screening.proven && !shown_token_) {
    shown_token_ = true;
    leave_unproven();
  }
  // Bodies cost memory while they come; only the token's holder may make the bridge keep one.
  if (!screening.proven && !parser_->is_done())
    return refuse(413, "a request without the token carries no body");
  head_only_ = req.method == "HEAD";
  keep_alive_ = msg.keep_alive();
  if (parser_->is_done()) return dispatch(std::move(req));
  state_ = State::body;
  if (text::ascii_iequals(text::trim_blanks(req.header("Expect")), "100-continue")) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(server_.limits.head_deadline);
    return net::async_write(
        stream_, net::buffer(CONTINUE.data(), CONTINUE.size()),
        [self = shared_from_this(), req = std::move(req)](beast::error_code e, std::size_t) mutable {
          if (e) return self->drop();
          self->read_body(std::move(req));
        });
  }
  read_body(std::move(req));
}

void Connection::read_body(Request req) {
  auto length = parser_->content_length();
  stream_.expires_after(server_.size_deadline(length ? *length : server_.limits.max_body));
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this(), req = std::move(req)](
                       beast::error_code ec, std::size_t) mutable { self->on_body(ec, std::move(req)); });
}

void Connection::on_body(beast::error_code ec, Request req) {
  if (ec == http::error::body_limit)
    return refuse(413, "the body is larger than " + size_text(server_.limits.max_body));
  if (ec && connection_gone(ec)) return drop();
  if (ec) return refuse(400, "malformed request body: " + ec.message());
  req.body = std::move(parser_->get().body());
  dispatch(std::move(req));
}

void Connection::dispatch(Request req) {
  parser_.reset();
  stream_.expires_never();
  state_ = State::awaiting;
  server_.awaiting.emplace(this, shared_from_this());
  auto pending = std::make_shared<PendingAnswer>(weak_from_this(), server_.replies);
  server_.handler.handle(std::move(req), [pending](Response res) { pending->send(std::move(res)); });
}

void Connection::write(Response res) {
  if (res.stream && !head_only_) return start_stream(std::move(res.stream), res);
  state_ = State::writing;
  out_.emplace(static_cast<http::status>(res.status), 11);
  for (auto& [name, value] : res.headers) out_->insert(name, value);
  out_body_ = std::move(res.body);
  const std::size_t size = out_body_ ? out_body_->size() : 0;
  if (head_only_) {
    // The length the body would have; nothing of it is touched.
    out_->content_length(size);
  } else {
    if (out_body_) out_->body() = http::span_body<const char>::value_type(out_body_->data(), size);
    out_->prepare_payload();
  }
  out_->keep_alive(keep_alive_ && !server_.stopping);
  stream_.expires_after(server_.size_deadline(size));
  http::async_write(stream_, *out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    const bool again = self->out_->keep_alive();
    self->out_.reset();
    self->out_body_.reset();
    if (ec) return self->drop();
    if (again) return self->read_head();
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->drain();
  });
}

void Connection::refuse(int status, std::string_view text) {
  parser_.reset();
  state_ = State::writing;
  Response res = error_response(status, text);
  out_.emplace(static_cast<http::status>(status), 11);
  for (auto& [name, value] : res.headers) out_->insert(name, value);
  out_body_ = std::move(res.body);
  out_->body() = http::span_body<const char>::value_type(out_body_->data(), out_body_->size());
  out_->prepare_payload();
  // Whatever follows on this connection belongs to the refused request.
  out_->keep_alive(false);
  stream_.expires_after(server_.limits.head_deadline);
  http::async_write(stream_, *out_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->out_.reset();
    self->out_body_.reset();
    if (ec) return self->drop();
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->drain();
  });
}

// Reads and drops what the client still sends, up to the body limit and for one deadline in all,
// before closing: a close with unread bytes would reset the connection and could take the answer
// with it.
void Connection::drain() {
  if (state_ != State::draining) {
    state_ = State::draining;
    drain_until_ = std::chrono::steady_clock::now() + server_.limits.head_deadline;
    buffer_.clear();
    if (!shown_token_) enter_unproven();
  }
  stream_.expires_at(drain_until_);
  stream_.async_read_some(
      buffer_.prepare(8192), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ > self->server_.limits.max_body || self->server_.stopping)
          return self->drop();
        self->drain();
      });
}

void Connection::start_stream(std::shared_ptr<StreamSource> source, const Response& res) {
  state_ = State::streaming;
  stream_source_ = std::move(source);
  keepalive_.emplace(server_.ioc);
  wire_ = "HTTP/1.1 " + std::to_string(res.status) + " " +
          std::string(http::obsolete_reason(static_cast<http::status>(res.status))) + "\r\n";
  for (const auto& [name, value] : res.headers) wire_ += name + ": " + value + "\r\n";
  wire_ += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::weak_ptr<Connection> weak = weak_from_this();
  stream_source_->on_more([weak, loop = server_.replies] {
    loop->post([weak] {
      if (auto self = weak.lock()) self->flush_stream();
    });
  });
  flush_stream();
}

void Connection::flush_stream() {
  if (last_sent_) return;
  // Also in the middle of a write that may never end: what it holds is let go now.
  if (stream_source_->cut_off()) return cut_stream();
  if (writing_) return;
  static constexpr std::string_view CHUNK_END = "\r\n";
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
  StreamSource::Taken taken = stream_source_->take();
  const bool ended = taken.ended || server_.stopping;
  std::size_t size = 0;
  for (const auto& piece : taken.pieces) size += piece->size();
  std::string_view idle;
  if (size == 0 && idle_due_) {
    idle = stream_source_->idle_text();
    size = idle.size();
  }
  idle_due_ = false;
  if (size > 0) {
    char digits[32];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
    wire_.append(digits, end);
    wire_ += CHUNK_END;
  }
  buffers_.clear();
  if (!wire_.empty()) buffers_.push_back(net::buffer(wire_));
  for (const auto& piece : taken.pieces) buffers_.push_back(net::buffer(*piece));
  if (!idle.empty()) buffers_.push_back(net::buffer(idle.data(), idle.size()));
  if (size > 0) buffers_.push_back(net::buffer(CHUNK_END.data(), CHUNK_END.size()));
  if (ended) {
    buffers_.push_back(net::buffer(LAST_CHUNK.data(), LAST_CHUNK.size()));
    last_sent_ = true;
  }
  if (buffers_.empty()) return;
  sending_ = std::move(taken.pieces);
  writing_ = true;
  // A reader that stopped reading is let go after a while.
  stream_.expires_after(STREAM_WRITE_DEADLINE);
  net::async_write(stream_, buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    self->wire_.clear();
    self->buffers_.clear();
    self->sending_.clear();
    if (ec) return self->end_stream();
    if (self->last_sent_) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return self->end_stream();
    }
    self->arm_keepalive();
    self->flush_stream();
  });
}

// A comment now and then finds readers that have gone away. The waiting timer is what holds an
// idle stream's connection.
void Connection::arm_keepalive() {
  keepalive_->expires_after(KEEPALIVE_EVERY);
  keepalive_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->last_sent_) return;
    self->idle_due_ = true;
    self->flush_stream();
  });
}

void Connection::end_stream() {
  beast::error_code ignored;
  keepalive_->cancel();
  stream_source_->on_more(nullptr);
  stream_.socket().close(ignored);
}

// The reader fell too far behind: no last chunk, since its socket may take nothing more, and a
// reset, so that the system keeps nothing of it either. The write under way ends with the socket
// and lets its pieces go.
void Connection::cut_stream() {
  last_sent_ = true;
  beast::error_code ignored;
  stream_.socket().set_option(net::socket_base::linger(true, 0), ignored);
  end_stream();
}

}  // namespace

Result<int> Server::Impl::bind(int port) {
  beast::error_code ec;
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return static_cast<int>(acceptor.local_endpoint().port());
}

void Server::Impl::start() {
  accept();
  work.emplace(net::make_work_guard(ioc));
  thread = std::thread([this] { ioc.run(); });
}

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors: the oldest connection that has not shown the token makes room, and
      // accepting goes on shortly.
      if (!unproven.empty()) unproven.front()->drop();
      retry.expires_after(10ms);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (!unproven.empty() && unproven.size() >= limits.unproven_connections) unproven.front()->drop();
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void Server::Impl::stop() {
  if (!thread.joinable()) return;
  stopping = true;
  replies->close();
  net::post(ioc, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    std::vector<std::shared_ptr<Connection>> waiting;
    for (auto& [c, conn] : awaiting) waiting.push_back(conn);
    for (auto& conn : waiting) conn->answer(error_response(503, GONE));
    std::vector<Connection*> idle;
    for (Connection* c : all)
      if (c->idle()) idle.push_back(c);
    for (Connection* c : idle) c->drop();
  });
  // Until the grace begins the loop must not run out of work and return with the answers above
  // unwritten.
  work.reset();
  net::steady_timer grace_timer(ioc, STOP_GRACE);
  grace_timer.async_wait([this](beast::error_code) { ioc.stop(); });
  net::post(ioc, [this, &grace_timer] {
    grace = &grace_timer;
    if (live == 0) grace_timer.cancel();
  });
  thread.join();
  grace = nullptr;
}

Server::Server(RequestHandler& handler, ServerLimits limits)
    : impl_(std::make_unique<Impl>(handler, limits)) {}

Server::~Server() {
  stop();
}

Result<int> Server::bind(int port) {
  return impl_->bind(port);
}

void Server::start() {
  impl_->start();
}

void Server::stop() {
  impl_->stop();
}

}  // namespace tvl::platform::bridge
