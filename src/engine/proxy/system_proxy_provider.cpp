/*
 * Answers which proxy to use for a URL by asking a ProxySource, with a time limit on each answer.
 * Find puts a shared Lookup on queue_ and starts one drain task if none runs. drain asks the
 * source for one lookup at a time and fulfils that lookup's promise. Find waits on the future for
 * at most timeouts_.Total(). If no answer comes, it marks the lookup abandoned and sets overdue_,
 * so later calls return empty at once until the source answers again.
 */
#include "engine/proxy/system_proxy_provider.h"

#include <proxy.h>

#include <atomic>
#include <future>

#include "common/task.h"

namespace tandrel::proxy {
namespace {

class LibproxySource : public ProxySource {
 public:
  ~LibproxySource() override {
    if (factory_) px_proxy_factory_free(factory_);
  }

  std::vector<std::string> ProxiesFor(const std::string& url) override {
    // The factory is made on the first lookup, not in the constructor; if making it fails, the
    // next lookup tries again and this one answers no proxy.
    if (!factory_) factory_ = px_proxy_factory_new();
    if (!factory_) return {};
    char** proxies = px_proxy_factory_get_proxies(factory_, url.c_str());
    if (!proxies) return {};
    std::vector<std::string> out;
    // libproxy's list ends with a null entry; the texts are copied before the list is freed.
    for (char** p = proxies; *p; ++p) out.emplace_back(*p);
    px_proxy_factory_free_proxies(proxies);
    return out;
  }

 private:
  pxProxyFactory* factory_ = nullptr;  // used by one task at a time (the provider's drain)
};

// Sorts the source's answer by kind. "direct://" and entries that are not usable proxy URLs
// are skipped.
SystemProxies Classify(const std::vector<std::string>& answer) {
  SystemProxies out;
  for (const std::string& text : answer) {
    if (text.starts_with("direct://")) continue;
    Result<ProxyURL> url = ParseProxyURL(text);
    if (!url) continue;
    // Any other scheme that parses, such as "socks5", goes to socks.
    std::optional<ProxyURL>* slot = url->scheme == "https"  ? &out.https
                                    : url->scheme == "http" ? &out.http
                                                            : &out.socks;
    if (!*slot) *slot = std::move(*url);
  }
  return out;
}

}  // namespace

std::shared_ptr<ProxySource> NewLibproxySource() { return std::make_shared<LibproxySource>(); }

// Shared by Find and drain, so a caller that gave up can return while drain still holds the
// promise.
struct SystemProxyProvider::Lookup {
  explicit Lookup(std::string u) : url(std::move(u)) {}
  const std::string url;
  std::promise<SystemProxies> answer;
  std::atomic<bool> abandoned{false};  // the caller stopped waiting
};

std::shared_ptr<SystemProxyProvider> SystemProxyProvider::New(std::shared_ptr<ProxySource> source,
                                                              SystemProxyTimeouts timeouts) {
  return std::make_shared<SystemProxyProvider>(std::move(source), timeouts);
}

SystemProxyProvider::SystemProxyProvider(std::shared_ptr<ProxySource> source,
                                         SystemProxyTimeouts timeouts)
    : source_(std::move(source)), timeouts_(timeouts) {}

SystemProxies SystemProxyProvider::Find(std::string_view url) {
  auto lookup = std::make_shared<Lookup>(std::string(url));
  std::future<SystemProxies> answer = lookup->answer.get_future();
  bool startDrain = false;
  {
    MutexLock lock(mu_);
    // Returns without queueing, so an abandoned lookup is not followed by a queue of others behind
    // a source that hangs.
    if (draining_ && overdue_) return {};  // the source still hangs on an earlier lookup
    if (!draining_) {
      draining_ = true;
      overdue_ = false;
      startDrain = true;
    }
    queue_.push_back(lookup);
  }
  // The task holds a shared_ptr to the provider, so the provider outlives it; this needs the
  // provider to be owned by a shared_ptr, as New makes it.
  if (startDrain) Go([self = shared_from_this()] { self->drain(); });
  if (answer.wait_for(timeouts_.Total()) == std::future_status::ready) return answer.get();
  lookup->abandoned = true;
  // The answer that arrives late is still set on the promise, which no one reads any more.
  MutexLock lock(mu_);
  overdue_ = true;
  return {};
}

void SystemProxyProvider::drain() {
  for (;;) {
    std::shared_ptr<Lookup> next;
    {
      MutexLock lock(mu_);
      // draining_ is cleared under the same lock that found the queue empty, so a Find that queues
      // afterwards starts a new drain and no lookup is stranded.
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A caller that already gave up gets no ask of the source.
    if (next->abandoned) continue;
    SystemProxies found;
    try {
      found = Classify(source_->ProxiesFor(next->url));
    } catch (...) {
      // An unreadable configuration means no proxy, like no answer.
    }
    {
      MutexLock lock(mu_);
      // Any answer ends the overdue state, so the next Find waits again.
      overdue_ = false;
    }
    next->answer.set_value(std::move(found));
  }
}

}  // namespace tandrel::proxy
