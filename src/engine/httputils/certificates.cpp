/*
 * Picks the extra CA file and builds one X509 store. The store holds the system bundle or
 * OpenSSL's default paths, plus the extra file when it is named and readable.
 */
#include "engine/httputils/certificates.h"

#include <cstdlib>

#include "common/format.h"
#include "common/log.h"

namespace tandrel::httputils {

std::string ExtraCAFile(const std::optional<std::string>& configured) {
  // A configured value, even an empty one, overrides SSL_CERT_FILE. The store maker skips an empty
  // name.
  if (configured) return *configured;
  if (const char* env = std::getenv("SSL_CERT_FILE")) return env;
  return "";
}

X509_STORE* MakeCertificateStore(const std::string& systemFile, const std::string& extraFile) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // Default paths stand in only when the system bundle fails to load.
  if (X509_STORE_load_file(store, systemFile.c_str()) != 1) X509_STORE_set_default_paths(store);
  if (!extraFile.empty() && X509_STORE_load_file(store, extraFile.c_str()) != 1) {
    Log("Cannot read the certificates of SSL_CERT_FILE " + Quote(extraFile) +
        "; using the system's only");
  }
  // What libcurl sets on the stores it loads itself.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace tandrel::httputils
