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
  Duration reconnectDelay = std::chrono::seconds(1);
  Duration maxRetryDelay = std::chrono::seconds(30);
  size_t maxMessageSize = 1 << 20;  // longer incoming messages are dropped
};

using ProxySelector = std::function<Result<std::optional<proxy::ProxyURL>>(std::string_view url)>;

struct TransportOptions {
  Timing timing;
  // The clock of the transport's waits (retry back-off, reconnect delay); null: the real one.
  TimeSourcePtr clock;
  ProxySelector proxy;                     // empty: the process environment's proxy variables
  std::optional<std::string> extraCAFile;  // nothing: SSL_CERT_FILE
};

}  // namespace tandrel::socket
