// TransportFailure: why an HTTP request got no usable answer, with the one table of the texts
// that HTTPClient's errors carry after `Get "<url>": `.
//
// Every error HTTPClient::Do makes itself carries its failure as the error's reason, so callers
// decide by kind (IsFinalTransportError) and never by text. An ended context keeps the context's
// own reason (ContextError); a response handler's or writer's error comes back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

namespace tandrel::httputils {

enum class TransportFailure {
  kRedirectLimit = 1,      // more redirects than allowed; final
  kUnsupportedScheme,      // a URL or redirect target neither http nor https; final
  kUnknownAuthority,       // a server certificate of an unknown authority; final
  kTLSHandshakeTimeout,    // the TLS handshake outlasted its time-out
  kResponseHeaderTimeout,  // no response byte within the time-out after the request
  kStalled,                // no byte in either direction for the stall time-out
  kProxy,                  // no proxy could be chosen for the URL
  kRewind,                 // the request body could not be moved back to its start
  kOutOfMemory,            // libcurl could not make its handles
  kNetwork,                // any other failure libcurl reports, in libcurl's words
};

// The cause text of `failure`; `detail` fills the text's variable part (the redirect limit, the
// scheme, the stall time-out, the proxy error, libcurl's words).
std::string TransportFailureText(TransportFailure failure, std::string_view detail = {});

// True for the failures no retry mends.
bool IsFinal(TransportFailure failure);

std::error_code make_error_code(TransportFailure failure);

// True when `err` carries a transport failure that no retry mends: the redirect limit, a scheme
// other than http and https, a server certificate signed by an unknown authority.
bool IsFinalTransportError(const Error& err);

}  // namespace tandrel::httputils

template <>
struct std::is_error_code_enum<tandrel::httputils::TransportFailure> : std::true_type {};
