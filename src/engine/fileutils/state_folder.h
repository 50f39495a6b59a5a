// The helper's own state folder: job logs it may not write beside the transfer, and the journals
// interrupted jobs go on from.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tandrel::fileutils {

// "<base>/<sub>", where <base> is $TANDREL_STATE_DIR, else "$XDG_STATE_HOME/tandrel", else
// "$HOME/.local/state/tandrel" (a variable that is not an absolute path counts as unset). Every
// missing folder on the way is created with mode 0700: what lies there names the user's files.
// Fails when no variable names a folder or a folder cannot be made.
Result<std::string> StateFolder(std::string_view sub);

}  // namespace tandrel::fileutils
