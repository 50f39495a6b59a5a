// tandrel: a command-line host for the tandrel-transfer helper. It starts the helper, speaks its
// protocol and shows the transfer the way a person wants to see it.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cli/host.h"
#include "cli/options.h"
#include "cli/terminal.h"
#include "common/format.h"

namespace {

// An unset variable and an empty one both give "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// readlink does not add a terminating zero, hence the byte kept free; if the link cannot be read,
// the bare name is returned.
std::string BesideThisProgram(const char* name) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  self[n] = 0;
  return (std::filesystem::path(self).parent_path() / name).string();
}

// Falls back from XDG_STATE_HOME to HOME/.local/state, and with neither set to the current
// directory itself, without the tandrel/logs suffix. With HOME=/home/u this gives
// /home/u/.local/state/tandrel/logs.
std::string DefaultLogDir() {
  std::string state = Env("XDG_STATE_HOME");
  if (state.empty() && !Env("HOME").empty()) state = Env("HOME") + "/.local/state";
  if (state.empty()) return std::filesystem::current_path().string();
  return state + "/tandrel/logs";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tandrel::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = ParseArgs(args);
  // Parse errors quote what the user typed, so they are escaped before printing.
  if (!options) {
    std::cerr << "tandrel: " << tandrel::EscapeControls(options.error().Message())
              << "\nTry 'tandrel --help'.\n";
    return kExitUsage;
  }
  // Help and version are answered before any environment is read; help wins when both are given.
  if (options->help) {
    std::cout << HelpText(options->command);
    return kExitOk;
  }
  if (options->version) {
    std::cout << "tandrel " TANDREL_VERSION "\n";
    return kExitOk;
  }

  HostEnvironment env;
  env.version = TANDREL_VERSION;
  env.helperPath =
      options->helperPath.empty() ? BesideThisProgram("tandrel-transfer") : options->helperPath;
  env.token = Env("TANDREL_TOKEN");
  // The helper sends the token as the whole Authorization header: add the scheme when missing.
  if (!env.token.empty() && env.token.find(' ') == std::string::npos) {
    env.token = "Bearer " + env.token;
  }
  env.refreshToken = Env("TANDREL_REFRESH_TOKEN");
  env.proxyPassword = Env("TANDREL_PROXY_PASSWORD");
  env.defaultLogDir = DefaultLogDir();
  env.stdoutTerminal = IsTerminal(1);
  env.stdinTerminal = IsTerminal(0);
  // TERM=dumb also turns colors off.
  env.colorAllowed = env.stdoutTerminal && !options->noColor && Env("NO_COLOR").empty() &&
                     Env("TERM") != "dumb";
  // The password is read only for review-link downloads. A set variable wins even when it is
  // empty, a terminal gets a prompt, and otherwise the password stays empty.
  if (!options->reviewLink.empty()) {
    if (const char* pw = std::getenv("TANDREL_REVIEW_LINK_PASSWORD")) {
      env.reviewLinkPassword = pw;
    } else if (env.stdinTerminal) {
      auto answer =
          PromptSecret("Password of review link " + options->reviewLink + " (Enter for none): ");
      // When the prompt gives no answer, the run ends with 130 before the helper starts.
      if (!answer) return kExitCanceled;
      env.reviewLinkPassword = *answer;
    }
  }
  // This is only a warning and the run goes on; a review-link download needs no token.
  if (env.token.empty() && options->reviewLink.empty()) {
    std::cerr << "tandrel: TANDREL_TOKEN is not set; the service will refuse the requests\n";
  }
  return RunHost(*options, env);
}
