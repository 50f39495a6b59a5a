#include "engine/socket/transport.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "common/uuid.h"
#include "engine/httputils/certificates.h"
#include "engine/proxy/proxy.h"

namespace tandrel::socket {

Duration RetryDelay(int retries, Duration maxDelay) {
  int exponent = std::clamp(retries + 1, 1, 30);
  return std::min<Duration>(std::chrono::seconds(int64_t{1} << exponent), maxDelay);
}

Duration Jittered(Duration step, double random) {
  double share = 0.5 + 0.5 * std::clamp(random, 0.0, 1.0);
  return std::chrono::round<std::chrono::milliseconds>(
      std::chrono::duration<double, Duration::period>(share * static_cast<double>(step.count())));
}

namespace {

double UniformRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Transport::Transport(std::function<std::string(std::string_view)> getSocketServerURL,
                     std::shared_ptr<MessageRouter> router, ConnectionReceiver* receiver,
                     TransportOptions options)
    : getSocketServerURL_(std::move(getSocketServerURL)),
      router_(std::move(router)),
      receiver_(receiver),
      timing_(std::move(options.timing)),
      clock_(options.clock ? std::move(options.clock) : RealTimeSource()),
      proxy_(options.proxy ? std::move(options.proxy) : ProxySelector(proxy::ProxyFromEnvironment)),
      random_(options.random ? std::move(options.random) : UniformRandom),
      connectionID_(NewUUID()),
      certificates_(httputils::MakeCertificateStore(httputils::kSystemCAFile,
                                                    httputils::ExtraCAFile(options.extraCAFile))) {
  std::tie(life_, endLife_) = Context::WithCancel(Context::Background());
}

Transport::~Transport() {
  Shutdown();
  if (certificates_) X509_STORE_free(certificates_);
}

void Transport::go(std::function<void()> fn) {
  tasks_.Add();
  Go([this, fn = std::move(fn)]() mutable {
    // The task's captures (a connection, with its TLS state) go before the task counts as done:
    // once Shutdown has waited for every task, nothing of the link is left for a pool thread to
    // destroy later, perhaps while the process exits and OpenSSL cleans up.
    std::exchange(fn, nullptr)();
    tasks_.Done();
  });
}

SocketState Transport::state() const {
  MutexLock lock(mutex_);
  return state_;
}

void Transport::SetOnReconnect(std::function<void()> onReconnect) {
  MutexLock lock(mutex_);
  onReconnect_ = std::move(onReconnect);
}

Duration Transport::WaitUntilRetry() {
  MutexLock lock(mutex_);
  return WaitUntilRetryLocked();
}

Duration Transport::WaitUntilRetryLocked() {
  return Jittered(RetryDelay(retries_++, timing_.maxRetryDelay), random_());
}

Duration Transport::WaitAfterDrop() {
  MutexLock lock(mutex_);
  if (clock_->Now() - connectedAt_ < timing_.stableAfter) return WaitUntilRetryLocked();
  retries_ = 0;
  return Jittered(timing_.reconnectDelay, random_());
}

void Transport::ConnectInBackground() {
  go([this] { Connect(); });
}

void Transport::Connect() {
  {
    MutexLock lock(mutex_);
    if (state_ != SocketState::disconnected || life_->Done()) return;
    state_ = SocketState::connecting;
  }
  while (!life_->Done()) {
    auto dialed = DialOnce();
    if (dialed) return;
    Duration wait = WaitUntilRetry();
    Log(Sprintf("[Error] Unable to connect to socket. Attempting again in %s.\n%s\n",
                FormatDuration(wait).c_str(), dialed.error().Message().c_str()));
    clock_->SleepFor(*life_, wait);
  }
  MutexLock lock(mutex_);
  state_ = SocketState::disconnected;
}

// One dial. On success the connection's tasks run, the hook of a reconnect has run and the
// buffer has been handed to the write task.
Result<void> Transport::DialOnce() {
  std::string url = getSocketServerURL_(connectionID_);
  auto proxy = proxy_(url);
  if (!proxy) return Fail("socket proxy: " + proxy.error().Message());
  auto [connCtx, cancel] = Context::WithCancel(life_);
  auto conn = Connection::Dial(connCtx, url, {timing_.handshakeTimeout, *proxy, certificates_});
  if (!conn) {
    cancel();
    return Fail(conn.error());
  }
  bool reconnecting;
  std::function<void()> hook;
  {
    MutexLock lock(mutex_);
    if (life_->Done()) {
      state_ = SocketState::disconnected;
      cancel();
      return {};
    }
    connectedAt_ = clock_->Now();
    pushesDropped_ = false;
    connCtx_ = connCtx;
    cancel_ = cancel;
    state_ = SocketState::connected;
    flushing_ = true;
    reconnecting = everConnected_;
    everConnected_ = true;
    hook = onReconnect_;
  }
  go([this, conn = *conn, connCtx] { read(conn, connCtx); });
  go([this, conn = *conn, connCtx] { write(conn, connCtx); });
  go([this] { receiver_->OnConnect(); });
  if (reconnecting && hook) hook();
  FlushMessageBuffer(connCtx);
  return {};
}

void Transport::read(std::shared_ptr<Connection> conn, ContextPtr connCtx) {
  conn->Read(
      timing_.maxMessageSize,
      [this](std::string text) {
        Message message;
        if (!message.UnmarshalJSON(text)) {
          Log("Dropped a socket message that could not be decoded");
          return;
        }
        // Uploads publish their progress under this event; the server's echo is of no use.
        if (message.Event == "UploadProgressClient") return;
        go([this, message = std::move(message)] { router_->NotifyMessage(message); });
      },
      [this, connCtx](ReadEnd end) {
        if (connCtx->Done()) return;  // closed on purpose
        Log("Error reading from socket.\n" + end.err.Message());
        go([this, connCtx, end = std::move(end)] { reconnect(connCtx, end.err, end.closeCode); });
      });
}

void Transport::write(std::shared_ptr<Connection> conn, ContextPtr connCtx) {
  // Heartbeats keep real time: the server times a silent connection out on its own clock, and the
  // wait below is a real context time-out.
  const TimeSource& real = *RealTimeSource();
  auto nextBeat = real.Now() + timing_.heartbeatInterval;
  for (;;) {
    auto now = real.Now();
    if (now >= nextBeat) {
      Message beat;
      beat.Ref = -1;
      beat.Topic = "phoenix";
      beat.Event = "heartbeat";
      if (auto r = conn->Write(beat.MarshalJSON() + "\n"); !r) {
        if (connCtx->Done()) return;
        Log("Error sending heartbeat.\n" + r.error().Message());
        go([this, connCtx, err = r.error()] { reconnect(connCtx, err, 0); });
        return;
      }
      nextBeat = now + timing_.heartbeatInterval;
      continue;
    }
    auto [tick, stopTick] = Context::WithTimeout(connCtx, nextBeat - now);
    std::optional<Outgoing> item = writeChan_.Receive(*tick);
    stopTick();
    if (!item) {
      if (connCtx->Done()) return;
      continue;
    }
    if (item->written) {
      item->written->set_value();
      continue;
    }
    Result<void> sent = connCtx->Done() ? Fail("websocket: the connection is closed")
                                        : conn->Write(item->message.MarshalJSON() + "\n");
    if (!sent) {
      // Not known to have arrived: it goes out again, in its place, on the next connection.
      if (!connCtx->Done()) {
        Log("Error sending message to socket. Retrying later.\n" + sent.error().Message());
        go([this, connCtx, err = sent.error()] { reconnect(connCtx, err, 0); });
      }
      send(std::move(*item), connCtx);
      return;
    }
  }
}

void Transport::Push(Message message, bool first) {
  int64_t seq = first ? nextFirstSeq_.fetch_add(1) : nextSeq_.fetch_add(1);
  send(Outgoing{seq, std::move(message)}, nullptr);
}

// Hands `o` to the write task of the current connection, or buffers it while there is none, the
// buffer is still being written, or the current connection is `failed`.
void Transport::send(Outgoing o, ContextPtr failed) {
  for (;;) {
    ContextPtr connCtx;
    {
      MutexLock lock(mutex_);
      if (life_->Done()) return;
      if (state_ != SocketState::connected || flushing_ || connCtx_ == failed) {
        BufferMessage(std::move(o));
        return;
      }
      connCtx = connCtx_;
    }
    if (writeChan_.Send(*connCtx, o)) return;
    failed = connCtx;
  }
}

// A push, not a drain marker or one of Phoenix's own events (channel joins and leaves).
bool Transport::Droppable(const Outgoing& o) {
  return !o.written && !o.message.Event.starts_with("phx_");
}

void Transport::BufferMessage(Outgoing o) {
  if (Droppable(o)) ++bufferedPushes_;
  auto at = std::upper_bound(messageBuffer_.begin(), messageBuffer_.end(), o.seq,
                             [](int64_t seq, const Outgoing& b) { return seq < b.seq; });
  messageBuffer_.insert(at, std::move(o));
  if (bufferedPushes_ <= timing_.maxBufferedPushes) return;
  auto oldest = std::ranges::find_if(messageBuffer_, Droppable);
  messageBuffer_.erase(oldest);
  --bufferedPushes_;
  if (!std::exchange(pushesDropped_, true)) {
    Log(Sprintf("More than %zu socket messages wait for the connection: dropping the oldest",
                timing_.maxBufferedPushes));
  }
}

void Transport::FlushMessageBuffer(const ContextPtr& connCtx) {
  for (;;) {
    std::deque<Outgoing> batch;
    {
      MutexLock lock(mutex_);
      if (connCtx_ != connCtx || state_ != SocketState::connected) return;
      if (messageBuffer_.empty()) {
        flushing_ = false;
        return;
      }
      batch.swap(messageBuffer_);
      bufferedPushes_ = 0;
    }
    while (!batch.empty()) {
      if (!writeChan_.Send(*connCtx, batch.front())) {
        MutexLock lock(mutex_);
        for (auto& o : batch) BufferMessage(std::move(o));
        return;
      }
      batch.pop_front();
    }
  }
}

bool Transport::CloseConnection(const ContextPtr& connCtx, const std::optional<Error>& err,
                                int closeCode) {
  CancelFunc cancel;
  {
    MutexLock lock(mutex_);
    if (!connCtx_ || connCtx_->Done() || state_ != SocketState::connected) return false;
    if (connCtx && connCtx_ != connCtx) return false;
    cancel = cancel_;
    state_ = SocketState::disconnected;
  }
  cancel();  // the connection closes its socket at once; its tasks end
  receiver_->OnDisconnect(closeCode, err);
  return true;
}

void Transport::Close(std::optional<Error> err, int closeCode) {
  CloseConnection(nullptr, err, closeCode);
}

void Transport::reconnect(ContextPtr connCtx, Error err, int closeCode) {
  if (!CloseConnection(connCtx, err, closeCode)) return;  // another task reconnects
  if (!clock_->SleepFor(*life_, WaitAfterDrop())) return;
  Connect();
}

void Transport::Drain(Duration max) {
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  Outgoing marker{nextSeq_.fetch_add(1), Message{}, std::move(written)};
  // Handed over on a task: the write task may be held by a slow server for longer than `max`.
  go([this, marker = std::move(marker)]() mutable { send(std::move(marker), nullptr); });
  // A real bound: the marker's hand-over is waited for on its future.
  const TimeSource& real = *RealTimeSource();
  auto deadline = real.Now() + max;
  while (!life_->Done() && real.Now() < deadline &&
         done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
}

void Transport::Shutdown() {
  endLife_();  // ends dials, waits, pushes and the current connection (a child context)
  {
    MutexLock lock(mutex_);
    state_ = SocketState::disconnected;
    messageBuffer_.clear();
    bufferedPushes_ = 0;
  }
  tasks_.Wait();
}

}  // namespace tandrel::socket
