// Request builders and the size probe of part transfers and download items.
//
// Part requests carry the client identification headers and nothing else beyond the ones their
// caller names (Range, Content-Type, x-amz-acl); the API client's extra headers stay out of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "engine/httputils/header.h"
#include "engine/httputils/http_client.h"
#include "engine/httputils/stream.h"
#include "engine/transfer/byte_range.h"

namespace tandrel::httputils {

using ByteRange = transfer::ByteRange;

// "bytes=<first>-<last>" with the inclusive last byte Offset + Length - 1.
std::string ToRangeHeader(const ByteRange& range);

// Sets "X-Tandrel-Client" to `clientID` and "User-Agent" to "tandrel-" and the same ID, replacing
// earlier values.
void SetTandrelSpecificHeaders(Request& request, std::string_view clientID);

// A GET of `url` bound to `ctx` (null: never ends), with "Range" when the range's length is above
// 0. The client that sends it adds its identification headers. Fails only for a URL that does not
// parse.
Result<Request> CreateHTTPGetRequest(ContextPtr ctx, std::string_view url, const ByteRange& range);

// A PUT of `url` with `body`, bound to `ctx` like the GET. The caller declares the length
// (Request::contentLength) when the body should not go in chunks.
Result<Request> CreateHTTPPUTRequest(ContextPtr ctx, std::string_view url, Reader body);

// The headers of a GET of the first byte of `url` through `client`, whatever the status; the body
// is dropped and the request's connection closed.
Result<Headers> GetHeader(ContextPtr ctx, std::string_view url, HTTPClient& client);

}  // namespace tandrel::httputils
