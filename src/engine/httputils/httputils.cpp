/*
 * Builds the GET and PUT requests of part transfers and probes a URL's headers. Each builder first
 * parses the URL with libcurl, so a bad URL fails here rather than when sent, and binds the
 * request to its context. GetHeader sends a one-byte ranged GET and keeps only the headers.
 */
#include "engine/httputils/httputils.h"

#include <curl/curl.h>

#include "common/format.h"

namespace tandrel::httputils {

namespace {

// A URL that libcurl can parse, whatever its scheme (an unsupported scheme fails when sent).
Result<void> CheckURL(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return Fail("out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets any scheme through. The handle serves only this parse and is
  // freed before the result is checked.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return Fail("parse " + Quote(RedactedURL(url)) + ": " + curl_url_strerror(rc));
  }
  return {};
}

Result<Request> NewHTTPRequest(ContextPtr ctx, std::string method, std::string_view url) {
  if (auto ok = CheckURL(url); !ok) return std::unexpected(ok.error());
  Request req;
  req.method = std::move(method);
  req.url = std::string(url);
  req.context = ctx ? std::move(ctx) : Context::Background();
  return req;
}

}  // namespace

// Example: Offset 100 and Length 50 give "bytes=100-149", because the last byte is inclusive.
std::string ToRangeHeader(const ByteRange& range) {
  return Sprintf("bytes=%lld-%lld", static_cast<long long>(range.Offset),
                 static_cast<long long>(range.Offset + range.Length - 1));
}

void SetTandrelSpecificHeaders(Request& request, std::string_view clientID) {
  request.header.Set("x-tandrel-client", std::string(clientID));
  request.header.Set("user-agent", "tandrel-" + std::string(clientID));
}

Result<Request> CreateHTTPGetRequest(ContextPtr ctx, std::string_view url, const ByteRange& range) {
  auto req = NewHTTPRequest(std::move(ctx), "GET", url);
  if (req && range.Length > 0) req->header.Set("Range", ToRangeHeader(range));
  return req;
}

Result<Request> CreateHTTPPUTRequest(ContextPtr ctx, std::string_view url, Reader body) {
  auto req = NewHTTPRequest(std::move(ctx), "PUT", url);
  if (req) req->body = std::move(body);
  return req;
}

Result<Headers> GetHeader(ContextPtr ctx, std::string_view url, HTTPClient& client) {
  auto req = CreateHTTPGetRequest(std::move(ctx), url, ByteRange{0, 1});
  if (!req) return std::unexpected(req.error());
  // ByteRange{0,1} asks for "bytes=0-0". The handler accepts any status and returns an empty
  // Writer, so the body is dropped, the request ends successfully and its connection closes.
  auto resp = client.Do(*req, [](const Response&) -> Result<Writer> { return Writer(); });
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->Header);
}

}  // namespace tandrel::httputils
