// The settings of one realtime link: its durations and limits, the proxy selection and the
// extra trust store, with the product's values as defaults. Apart from the transport so that
// owners of a link (the upload manager) can carry them without the transport's headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/time_source.h"
#include "engine/proxy/proxy_url.h"

namespace tandrel::socket {

// Every duration and limit of the link, with the product's values.
struct Timing {
  Duration handshakeTimeout = std::chrono::seconds(30);
  Duration heartbeatInterval = std::chrono::seconds(30);
  // The wait before dialing again after a connection that had stood for stableAfter ended.
  Duration reconnectDelay = std::chrono::seconds(1);
  Duration maxRetryDelay = std::chrono::seconds(30);
  // How long a connection stands before the back-off starts again from its first step; one that
  // ends sooner counts as a failed attempt.
  Duration stableAfter = std::chrono::seconds(30);
  size_t maxMessageSize = 1 << 20;  // longer incoming messages are dropped
  // Pushes waiting for a connection at most; beyond it the oldest ones are dropped.
  size_t maxBufferedPushes = 4096;
};

using ProxySelector = std::function<Result<std::optional<proxy::ProxyURL>>(std::string_view url)>;

struct TransportOptions {
  Timing timing;
  // The clock of the transport's waits (retry back-off, reconnect delay); null: the real one.
  TimeSourcePtr clock;
  ProxySelector proxy;                     // empty: the process environment's proxy variables
  // Uniform in [0, 1]: the jitter of every wait before a dial; empty: a random engine.
  std::function<double()> random;
  std::optional<std::string> extraCAFile;  // nothing: SSL_CERT_FILE
};

}  // namespace tandrel::socket
