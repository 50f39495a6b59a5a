// tandrel-transfer: the transfer helper. A desktop host starts it and drives it over standard
// input and output, one JSON object per line; the process ends when standard input ends.
#include <unistd.h>

#include <string_view>

#include "bridge/ipc.h"
#include "bridge/startup.h"
#include "common/log.h"

int main() {
  if (std::string_view(tandrel::kEnvFlag) == "dev") tandrel::ProcessLog().SetSourcePrefix(true);
  // "wakeup" is registered before the first line is read: a host may write it at once.
  auto ipc = tandrel::bridge::New(tandrel::bridge::RegisterStartup);
  for (;;) pause();
}
