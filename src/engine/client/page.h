// Page: one page of a paged listing of the service's API, and the queue that delivers them.
//
// A page carries either the raw JSON text of its response body (Body, not decoded) or the error
// that stopped the listing (Err); the client closes the queue after the last page or the first
// error. A page prints as its error's text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/chan.h"
#include "common/error.h"

namespace tandrel::client {

struct Page {
  std::optional<Error> Err;
  std::string Body;

  // The text of Err; empty for a page that holds a body.
  std::string Message() const { return Err ? Err->Message() : std::string(); }
};

// Unbuffered: the page task waits until the consumer takes each page.
using PageQueue = std::shared_ptr<Chan<Page>>;

}  // namespace tandrel::client
