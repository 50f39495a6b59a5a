/*
 * Each cancellable context owns a CancelNode, and value contexts share their parent's node, so
 * they end exactly when it does. A child node registers a callback on its parent's node that
 * cancels the child with the parent's reason. The child keeps the registration ID and removes it
 * when it ends or is destroyed, so dropped children do not pile up on a long-lived parent. Cancel
 * marks the node done under its mutex, then wakes waiters, stops the timer, runs callbacks and
 * unregisters from the parent, all after the lock is released. WithTimeout adds a timer that
 * cancels with kDeadlineExceeded.
 */
#include "common/context.h"
#include "common/without_cancel.h"

#include "common/mutex.h"
#include "common/timer.h"

namespace tandrel {
namespace detail {

// The cancellation state shared by a cancellable context and the value contexts below it.
struct CancelNode {
  // A leaf lock: callbacks, the timer and the parent are called after it is released.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  ContextError err GUARDED_BY(mu) = ContextError::kCanceled;
  // Keyed by increasing IDs, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Starts at 1 so that 0 can mean "nothing registered" to Add's callers.
  uint64_t nextId GUARDED_BY(mu) = 1;
  // 0 while no timer belongs to this node.
  uint64_t timerId GUARDED_BY(mu) = 0;
  // Written only right after creation, before the node is shared, so it is read without the mutex.
  bool never = false;  // the background node: ends never, keeps no callbacks
  // Our registration on the parent. Set just after registering, when the parent may already be
  // ending on another task and calling Cancel.
  std::shared_ptr<CancelNode> parent GUARDED_BY(mu);
  uint64_t parentCallback GUARDED_BY(mu) = 0;

  // Removes this node's callback from the parent; without it every dropped child would leave an
  // entry in a long-lived parent's map.
  ~CancelNode() {
    if (parent && parentCallback) parent->Stop(parentCallback);
  }

  // Only the first call has any effect: a later cancel keeps the first reason, so a deadline that
  // already fired stays kDeadlineExceeded.
  void Cancel(ContextError reason) {
    std::map<uint64_t, std::function<void()>> fns;
    uint64_t timer = 0;
    std::shared_ptr<CancelNode> registeredOn;
    uint64_t registration = 0;
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      err = reason;
      // Emptying the map here makes a later Stop return false and makes a later Add run its
      // function at once.
      fns.swap(callbacks);
      timer = timerId;
      registeredOn = parent;
      registration = parentCallback;
    }
    cv.NotifyAll();
    if (timer) Timers::Cancel(timer);
    // Callbacks run on the cancelling thread with no lock held, so they may call Add or Stop on
    // this node without deadlock.
    for (auto& [id, fn] : fns) fn();
    // If the parent is the one ending us, its map is already emptied and this Stop simply finds
    // nothing.
    if (registeredOn && registration) registeredOn->Stop(registration);
  }

  // On a node that never ends, fn is neither kept nor run and 0 is returned; on an ended node, fn
  // runs on the caller, outside the lock.
  uint64_t Add(std::function<void()> fn) {
    if (never) return 0;
    {
      MutexLock lock(mu);
      if (!done) {
        uint64_t id = nextId++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool Stop(uint64_t id) {
    MutexLock lock(mu);
    return callbacks.erase(id) > 0;
  }
};

}  // namespace detail

namespace {

class ContextCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int value) const override {
    // Any value other than kDeadlineExceeded gets the cancel text.
    return static_cast<ContextError>(value) == ContextError::kDeadlineExceeded ? kDeadlineExceeded
                                                                               : kContextCanceled;
  }
};

}  // namespace

std::error_code make_error_code(ContextError e) {
  // One category object for the process; error_code equality compares categories by address, so
  // Has depends on this.
  static const ContextCategory category;
  return {static_cast<int>(e), category};
}

using detail::CancelNode;

Context::Context(std::shared_ptr<CancelNode> node, ContextPtr parent, const void* key,
                 std::shared_ptr<const void> value)
    : node_(std::move(node)), parent_(std::move(parent)), key_(key), value_(std::move(value)) {}

ContextPtr Context::Background() {
  // Built once; static initialization is thread-safe, so concurrent first calls share one node.
  static ContextPtr background = [] {
    auto node = std::make_shared<CancelNode>();
    node->never = true;
    return std::make_shared<const Context>(node, nullptr, nullptr, nullptr);
  }();
  return background;
}

namespace {

std::shared_ptr<CancelNode> NewChildNode(const std::shared_ptr<CancelNode>& parent) {
  auto node = std::make_shared<CancelNode>();
  // Under a node that never ends, nothing is registered: the child ends only through its own
  // cancel.
  if (parent->never) return node;
  std::weak_ptr<CancelNode> weak = node;
  std::weak_ptr<CancelNode> weakParent = parent;
  // Weak pointers, so the parent's map never keeps a dropped child alive. The parent's err is read
  // when the callback runs, and Cancel sets err before running callbacks, so the child gets the
  // parent's reason.
  uint64_t id = parent->Add([weak, weakParent] {
    auto child = weak.lock();
    auto p = weakParent.lock();
    if (!child || !p) return;
    ContextError reason;
    {
      MutexLock lock(p->mu);
      reason = p->err;
    }
    child->Cancel(reason);
  });
  // 0 means the parent had already ended and the callback has already cancelled the child, so
  // there is no registration to keep.
  if (id != 0) {
    MutexLock lock(node->mu);
    node->parent = parent;
    node->parentCallback = id;
  }
  return node;
}

}  // namespace

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto node = NewChildNode(parent->node_);
  auto ctx = std::make_shared<const Context>(node, parent, nullptr, nullptr);
  // The cancel function holds the node strongly, keeping it alive for as long as the function
  // exists.
  return {ctx, [node] { node->Cancel(ContextError::kCanceled); }};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  auto [ctx, cancel] = WithCancel(parent);
  auto node = ctx->node_;
  // Covers both zero and negative timeouts; no timer is started.
  if (timeout <= Duration::zero()) {
    // A deadline that has passed already ends the context before the caller sees it.
    node->Cancel(ContextError::kDeadlineExceeded);
    return {ctx, cancel};
  }
  std::weak_ptr<CancelNode> weak = node;
  uint64_t timer = Timers::After(timeout, [weak] {
    if (auto n = weak.lock()) n->Cancel(ContextError::kDeadlineExceeded);
  });
  // The node may have ended before the timer ID was stored, for example a parent that had already
  // ended. Cancel then saw timerId 0 and could not stop this timer, so it is stopped here.
  bool ended = false;
  {
    MutexLock lock(node->mu);
    if (node->done) {
      ended = true;
    } else {
      node->timerId = timer;
    }
  }
  if (ended) Timers::Cancel(timer);
  return {ctx, cancel};
}

ContextPtr Context::WithValueErased(const ContextPtr& parent, const void* key,
                              std::shared_ptr<const void> value) {
  // No node of its own: the context shares the parent's node, so AfterFunc on it registers on that
  // node.
  return std::make_shared<const Context>(parent->node_, parent, key, std::move(value));
}

bool Context::Done() const {
  MutexLock lock(node_->mu);
  return node_->done;
}

std::optional<Error> Context::Err() const {
  MutexLock lock(node_->mu);
  if (!node_->done) return std::nullopt;
  return Error(make_error_code(node_->err), make_error_code(node_->err).message());
}

void Context::Wait() const {
  MutexLock lock(node_->mu);
  while (!node_->done) node_->cv.Wait(node_->mu);
}

bool Context::WaitFor(Duration d) const {
  MutexLock lock(node_->mu);
  return node_->cv.WaitFor(node_->mu, d, [this]() REQUIRES(node_->mu) { return node_->done; });
}

const void* Context::find(const void* key) const {
  // Walks from this context toward the root; the nearest context holding the key wins, which is
  // how shadowing works.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->key_ == key) return c->value_.get();
  }
  return nullptr;
}

uint64_t Context::AfterFunc(std::function<void()> fn) const { return node_->Add(std::move(fn)); }

bool Context::StopAfterFunc(uint64_t id) const { return node_->Stop(id); }

// The parent is kept only for find. The node is not registered anywhere, so neither the parent's
// end nor a child's end reaches it.
ContextPtr WithoutCancel(const ContextPtr& parent) {
  // A node of its own that nothing ends, below no other: only the values come from `parent`.
  auto node = std::make_shared<CancelNode>();
  node->never = true;
  return std::make_shared<const Context>(std::move(node), parent, nullptr, nullptr);
}

}  // namespace tandrel
