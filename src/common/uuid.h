// NewUUID: a random (version 4) UUID in its 36-character lower-case text form. Thread-safe.
#pragma once

#include <string>

namespace tandrel {

std::string NewUUID();

}  // namespace tandrel
