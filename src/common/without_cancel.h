// Contexts that keep their parent's values but not its end.
#pragma once

#include "common/context.h"

namespace tandrel {

// A context with the values of `parent` that never ends, whatever ends `parent` (give it a
// timeout of its own when it must end). For work that must run to its answer once begun, such as
// a request the other side may already have acted on.
ContextPtr WithoutCancel(const ContextPtr& parent);

}  // namespace tandrel
