/*
 * A progress consumer that ignores every record.
 */
#include "engine/transfer/progress_consumer.h"

namespace tandrel::transfer {
namespace {

class NoopProgressConsumer final : public ProgressConsumer {
 public:
  void OnItemProgress(const ItemProgress&) override {}
  void OnJobProgress(const JobProgress&) override {}
};

}  // namespace

std::shared_ptr<ProgressConsumer> NewNoopProgressConsumer() {
  // One instance is made on the first call and shared by every caller; it holds no state.
  static const std::shared_ptr<ProgressConsumer> consumer =
      std::make_shared<NoopProgressConsumer>();
  return consumer;
}

}  // namespace tandrel::transfer
