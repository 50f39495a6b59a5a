// The trusted certificates of every TLS connection the helper opens (HTTP requests and the
// realtime websocket), so that both verify servers by the same rules.
//
// The store holds the system bundle (or OpenSSL's default locations when the bundle cannot be
// read) and, when one is named, an extra PEM file: the extra file adds trust instead of replacing
// it. The functions are thread-safe; a store, once made, is only read.
#pragma once

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

namespace tandrel::httputils {

inline constexpr const char* kSystemCAFile = "/etc/ssl/certs/ca-certificates.crt";

// The extra PEM file: `configured` when given (an empty text means none), else the SSL_CERT_FILE
// environment variable, else none.
std::string ExtraCAFile(const std::optional<std::string>& configured);

// A new store with one reference for the caller (X509_STORE_free); null only when out of memory.
// An unreadable extra file is logged and left out.
X509_STORE* MakeCertificateStore(const std::string& systemFile, const std::string& extraFile);

}  // namespace tandrel::httputils
