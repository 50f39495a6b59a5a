/*
 * Parses the command line into Options from a table of option rules. Each rule gives a long and
 * short spelling, whether it takes a value, the commands that accept it, and a function that
 * stores or checks the value. ParseArgs walks the words once, applying and noting each option as
 * it is met. Validate then checks the noted options against the command word, which may stand
 * anywhere, and checks each command's required operands and options. HelpText returns fixed usage
 * texts.
 */
#include "cli/options.h"

#include <charconv>
#include <functional>
#include <span>

namespace tandrel::cli {
namespace {

constexpr unsigned kAll = 0xF;
// Each command gets a bit of its own, so a rule's commands field is a set tested with &.
constexpr unsigned Bit(Command c) { return 1u << static_cast<unsigned>(c); }
constexpr unsigned kDownload = Bit(Command::kDownload);
constexpr unsigned kUpload = Bit(Command::kUpload);
constexpr unsigned kConform = Bit(Command::kConform);

struct OptionRule {
  const char* longName;
  char shortName;  // 0: none
  bool takesValue;
  unsigned commands;  // where the option is accepted (kAll includes "no command yet")
  // Receives the whole Options and the value, which is empty for options that take none; a failed
  // Result stops the parse.
  std::function<Result<void>(Options&, const std::string&)> apply;
};

// Accepts only a complete, non-negative decimal. std::from_chars takes no leading space or '+',
// the end check rejects trailing text such as "5s", and v < 0 rejects negatives.
Result<void> ParseNumber(const std::string& text, const char* what, double* out) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail("invalid " + std::string(what) + " \"" + text + "\": a number of 0 or more");
  }
  *out = v;
  return {};
}

Result<void> OneOf(const std::string& value, const char* what,
                   std::initializer_list<const char*> allowed, std::string* out) {
  // Stores the value only when it equals one of the allowed words. The list for the message is
  // built on the way, so it is complete only when nothing matched, giving for example: invalid
  // conflict rule "x": one of keep-both, overwrite, skip.
  std::string list;
  for (const char* a : allowed) {
    if (value == a) {
      *out = value;
      return {};
    }
    list += list.empty() ? a : std::string(", ") + a;
  }
  return Fail("invalid " + std::string(what) + " \"" + value + "\": one of " + list);
}

// An option that only records its value (or that it was given): it cannot fail.
template <class F>
std::function<Result<void>(Options&, const std::string&)> Setting(F set) {
  // The wrapper calls the rule's lambda with Options& and the value, so lambdas written with auto&
  // receive a const std::string&.
  return [set](Options& o, const std::string& v) -> Result<void> {
    set(o, v);
    return {};
  };
}

const std::vector<OptionRule>& OptionRules() {
  // Built once on first use. All long names and all short letters are distinct, so the first match
  // FindLong or FindShort returns is the only one. --quiet and --verbose write the same field, so
  // the last one wins. --exclude appends and may repeat; every other option that takes a value
  // keeps its last value. --proxy (-p) sets the rendition and is unrelated to --proxy-mode or
  // --proxy-server.
  static const std::vector<OptionRule> rules = {
      {"help", 'h', false, kAll, Setting([](Options& o, auto&) { o.help = true; })},
      {"version", 'V', false, kAll, Setting([](Options& o, auto&) { o.version = true; })},
      {"helper", 0, true, kAll, Setting([](Options& o, auto& v) { o.helperPath = v; })},
      {"json", 0, false, kAll, Setting([](Options& o, auto&) { o.output = OutputMode::kJson; })},
      {"quiet", 'q', false, kAll, Setting([](Options& o, auto&) { o.verbosity = -1; })},
      {"verbose", 'v', false, kAll, Setting([](Options& o, auto&) { o.verbosity = 1; })},
      {"no-color", 0, false, kAll, Setting([](Options& o, auto&) { o.noColor = true; })},
      {"limit", 'l', true, kAll,
       [](Options& o, auto& v) -> Result<void> {
         double mbps = 0;
         // The value is parsed as a number first, so that junk gets the general message and a
         // fraction gets its own. "10" and "10.0" both pass the whole-number test, while "2.5" is
         // rejected.
         if (auto r = ParseNumber(v, "limit", &mbps); !r) return r;
         if (mbps != static_cast<double>(static_cast<int64_t>(mbps))) {
           return Fail("invalid limit \"" + v + "\": whole megabits per second");
         }
         o.limitMbps = static_cast<int64_t>(mbps);
         return {};
       }},
      {"on-conflict", 0, true, kAll,
       [](Options& o, auto& v) {
         // OneOf leaves the field untouched when the word is not allowed.
         return OneOf(v, "conflict rule", {"keep-both", "overwrite", "skip"}, &o.conflict);
       }},
      {"proxy-mode", 0, true, kAll,
       [](Options& o, auto& v) {
         return OneOf(v, "proxy mode", {"auto", "none", "server"}, &o.proxyMode);
       }},
      {"proxy-server", 0, true, kAll, Setting([](Options& o, auto& v) { o.proxyServer = v; })},
      {"proxy-user", 0, true, kAll, Setting([](Options& o, auto& v) { o.proxyUser = v; })},
      {"log-dir", 0, true, kAll, Setting([](Options& o, auto& v) { o.logDir = v; })},
      {"job-name", 0, true, kAll, Setting([](Options& o, auto& v) { o.jobName = v; })},
      {"probe-timeout", 0, true, kAll,
       [](Options& o, auto& v) { return ParseNumber(v, "probe timeout", &o.probeSeconds); }},
      {"to", 't', true, kDownload | kConform, Setting([](Options& o, auto& v) { o.to = v; })},
      {"folder", 'f', true, kUpload | kConform, Setting([](Options& o, auto& v) { o.folder = v; })},
      {"account", 'a', true, kConform, Setting([](Options& o, auto& v) { o.account = v; })},
      {"proxy", 'p', true, kDownload | kConform,
       Setting([](Options& o, auto& v) { o.rendition = v; })},
      {"exclude", 'x', true, kDownload,
       Setting([](Options& o, auto& v) { o.exclude.push_back(v); })},
      {"mhl", 0, false, kDownload | kConform, Setting([](Options& o, auto&) { o.mhl = true; })},
      {"review-link", 'r', true, kDownload, Setting([](Options& o, auto& v) { o.reviewLink = v; })},
  };
  return rules;
}

const OptionRule* FindLong(std::string_view name) {
  for (const auto& s : OptionRules()) {
    if (name == s.longName) return &s;
  }
  return nullptr;
}

const OptionRule* FindShort(char c) {
  for (const auto& s : OptionRules()) {
    if (s.shortName == c) return &s;
  }
  return nullptr;
}

// Only the three real commands are tried, so an empty word never matches the empty name of kNone.
std::optional<Command> CommandNamed(std::string_view word) {
  for (Command c : {Command::kDownload, Command::kUpload, Command::kConform}) {
    if (word == CommandName(c)) return c;
  }
  return std::nullopt;
}

// Options are checked against the command once the whole line is read, so that "--to" may come
// before the command word.
struct Seen {
  const OptionRule* rule;
  std::string shown;  // as the user wrote it, for messages
};

// Options is taken by value so that the implied proxy mode can be filled in before it is returned.
Result<Options> Validate(Options o, const std::vector<Seen>& seen) {
  // With --help or --version nothing else is checked. So "tandrel upload --help" needs no
  // --folder, and options foreign to the command are not reported.
  if (o.help || o.version) return o;
  if (o.command == Command::kNone) {
    return Fail("no command given: download, upload or conform (see tandrel --help)");
  }
  for (const auto& s : seen) {
    // The first option that the command does not accept is reported as the user wrote it, for
    // example "-t does not apply to upload".
    if ((s.rule->commands & Bit(o.command)) == 0) {
      return Fail(s.shown + " does not apply to " + std::string(CommandName(o.command)));
    }
  }
  switch (o.command) {
    case Command::kDownload:
      // A download with --review-link may come without asset IDs.
      if (o.operands.empty() && o.reviewLink.empty()) {
        return Fail("download needs at least one asset ID, or --review-link");
      }
      break;
    case Command::kUpload:
      if (o.operands.empty()) return Fail("upload needs at least one local path");
      if (o.folder.empty()) return Fail("upload needs --folder <asset-id>");
      break;
    case Command::kConform:
      if (o.operands.size() != 1) return Fail("conform needs exactly one edit list");
      if (o.folder.empty()) return Fail("conform needs --folder <asset-id>");
      if (o.account.empty()) return Fail("conform needs --account <id>");
      break;
    case Command::kNone:
      break;
  }
  // --proxy-server implies server mode only when no mode was given; with an explicit none or auto
  // the mode stays as given. The next check catches server mode with no server.
  if (!o.proxyServer.empty() && o.proxyMode.empty()) o.proxyMode = "server";
  if (o.proxyMode == "server" && o.proxyServer.empty()) {
    return Fail("--proxy-mode server needs --proxy-server <url>");
  }
  return o;
}

}  // namespace

// kNone has no name and gives an empty string.
std::string_view CommandName(Command command) {
  switch (command) {
    case Command::kDownload:
      return "download";
    case Command::kUpload:
      return "upload";
    case Command::kConform:
      return "conform";
    case Command::kNone:
      break;
  }
  return "";
}

// Words are read left to right in one pass. The first non-option word must be a command and later
// ones are operands; options may come before, between or after them.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  std::vector<Seen> seen;
  bool optionsEnded = false;
  // Takes the value inline (after '=' or attached to a short option) or else from the next word,
  // whatever that word looks like, so "--to -x" sets the destination to "-x". It rejects an inline
  // value on a flag, records the option for Validate and then applies its rule.
  auto take = [&](const OptionRule& rule, std::string shown, std::optional<std::string> inlineValue,
                  size_t& i) -> Result<void> {
    std::string value;
    if (rule.takesValue) {
      if (inlineValue) {
        value = *inlineValue;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Fail(shown + " needs a value");
      }
    } else if (inlineValue) {
      return Fail(shown + " takes no value");
    }
    seen.push_back({&rule, shown});
    return rule.apply(o, value);
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-", the empty word and every word after "--" are positional, so "--" lets an operand start
    // with '-'. A "--" before the command word makes the next word the command, and an empty word
    // there fails as an unknown command.
    if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
      if (o.command == Command::kNone) {
        auto c = CommandNamed(a);
        if (!c) return Fail("unknown command \"" + a + "\": download, upload or conform");
        o.command = *c;
      } else {
        o.operands.push_back(a);
      }
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    if (a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> inlineValue;
      // The split is at the first '=', so "--job-name=a=b" names the job "a=b" and "--to=" gives
      // an empty destination.
      if (auto eq = name.find('='); eq != std::string::npos) {
        inlineValue = name.substr(eq + 1);
        name.resize(eq);
      }
      const OptionRule* rule = FindLong(name);
      // The message names the option without any inline value.
      if (!rule) return Fail("unknown option --" + name);
      if (auto r = take(*rule, "--" + name, inlineValue, i); !r) return Fail(r.error());
      continue;
    }
    // Short options, possibly grouped (-qv) with a value last (-t DIR or -tDIR).
    for (size_t k = 1; k < a.size(); ++k) {
      // Each letter is looked up in turn: "-qv" sets both flags, and in "-qt DIR" the t takes the
      // next word because nothing follows it in the group.
      const OptionRule* rule = FindShort(a[k]);
      if (!rule) return Fail(std::string("unknown option -").append(1, a[k]));
      std::optional<std::string> inlineValue;
      // An option that takes a value uses the rest of the group as its value, so "-tDIR" gives
      // "DIR" and the loop stops after it.
      if (rule->takesValue && k + 1 < a.size()) inlineValue = a.substr(k + 1);
      std::string shown = {'-', a[k]};
      if (auto r = take(*rule, shown, inlineValue, i); !r) return Fail(r.error());
      if (rule->takesValue) break;
    }
  }
  // Options are checked only now, when the command word is known wherever it stood.
  return Validate(std::move(o), seen);
}

// The shared options text is appended after each command's own text and after the general text.
std::string HelpText(Command command) {
  static const char* const kShared =
      "\nOptions of every command:\n"
      "  -l, --limit MBIT        bandwidth limit of the transfer in megabits per second\n"
      "                          (0: unlimited; on a terminal + and - change it while it runs)\n"
      "      --on-conflict RULE  when a local file exists: keep-both (default), overwrite, skip\n"
      "      --proxy-mode MODE   network proxy: auto (the system's), none (default), server\n"
      "      --proxy-server URL  a fixed proxy server (implies --proxy-mode server)\n"
      "      --proxy-user NAME   user at the proxy server; the password comes from\n"
      "                          TANDREL_PROXY_PASSWORD\n"
      "      --log-dir DIR       folder of the job log\n"
      "      --job-name NAME     name of the job (default: after what is transferred)\n"
      "      --json              write the helper's events unchanged, one JSON object a line\n"
      "  -q, --quiet             only the final report and errors\n"
      "  -v, --verbose           every file, the helper's own log on standard error\n"
      "      --no-color          no colors (also when NO_COLOR is set)\n"
      "      --helper PATH       the tandrel-transfer binary (default: beside tandrel)\n"
      "      --probe-timeout S   seconds to wait for the helper to confirm it knows a command\n"
      "                          (default 5)\n"
      "  -h, --help              this help\n";
  // A command gets its own usage and options; kNone falls through to the general overview of all
  // commands.
  switch (command) {
    case Command::kDownload:
      return std::string(
                 "Usage: tandrel download <asset-id>... [--to DIR] [options]\n"
                 "       tandrel download --review-link ID [<asset-id>...] [--to DIR] [options]\n"
                 "\n"
                 "Downloads assets and whole folder trees of the service into a local folder and\n"
                 "verifies every file (size and xxHash64).\n"
                 "\n"
                 "  -t, --to DIR            local destination folder (default: the current one)\n"
                 "  -p, --proxy RENDITION   original (default), highest, lowest or a proxy name\n"
                 "                          such as h264_540\n"
                 "  -x, --exclude ID        leave this asset out, at any depth (repeatable)\n"
                 "  -r, --review-link ID    download through a review link: everything it shares,\n"
                 "                          or the given assets. Its password comes from\n"
                 "                          TANDREL_REVIEW_LINK_PASSWORD, or a prompt on a terminal\n"
                 "      --mhl               keep an ASC MHL record (xxh64) in an ascmhl folder at\n"
                 "                          the root of each downloaded tree\n") +
             kShared;
    case Command::kUpload:
      return std::string(
                 "Usage: tandrel upload <path>... --folder ASSET-ID [options]\n"
                 "\n"
                 "Uploads local files and folders (with their whole tree) into a folder of the\n"
                 "service and verifies every uploaded file.\n"
                 "\n"
                 "  -f, --folder ID         the service folder that receives the upload\n") +
             kShared;
    case Command::kConform:
      return std::string(
                 "Usage: tandrel conform <edit-list> --folder ASSET-ID --account ID [--to DIR]\n"
                 "\n"
                 "Reads an edit list (CMX EDL, Final Cut Pro 7 XML or FCPXML), finds the media it\n"
                 "names in a folder tree of the service and downloads what it finds. Names that\n"
                 "are not found are reported as failed files.\n"
                 "\n"
                 "  -f, --folder ID         the service folder whose tree is searched\n"
                 "  -a, --account ID        the account the search runs in\n"
                 "  -t, --to DIR            local destination folder (default: the current one)\n"
                 "  -p, --proxy RENDITION   original (default), highest, lowest or a proxy name\n"
                 "      --mhl               keep an ASC MHL record (xxh64) of the downloaded files\n") +
             kShared;
    case Command::kNone:
      break;
  }
  return std::string(
             "Usage: tandrel <command> [arguments] [options]\n"
             "\n"
             "Moves media between this computer and the Tandrel service through the\n"
             "tandrel-transfer helper, showing live progress on a terminal.\n"
             "\n"
             "Commands:\n"
             "  download <asset-id>... --to DIR          download assets and folder trees\n"
             "  upload <path>... --folder ASSET-ID       upload files and folders\n"
             "  conform <edit-list> --folder ASSET-ID --account ID --to DIR\n"
             "                                           download the media an edit list uses\n"
             "\n"
             "Run tandrel <command> --help for the options of a command.\n"
             "\n"
             "Environment:\n"
             "  TANDREL_TOKEN           access token (\"Bearer <jwt>\" or the bare token)\n"
             "  TANDREL_REFRESH_TOKEN   refresh token\n"
             "  TANDREL_API_URL, SSL_CERT_FILE, HTTPS_PROXY ...  passed on to the helper\n"
             "  NO_COLOR                no colors\n"
             "\n"
             "While a transfer runs on a terminal: + and - double or halve the bandwidth limit,\n"
             "u lifts it, c (or Ctrl-C) cancels the job and waits for its final report.\n"
             "\n"
             "Exit status: 0 everything transferred, 1 some files failed or were canceled by\n"
             "the helper, 2 usage error, 3 the transfer could not run (refused, or the helper\n"
             "failed), 4 the helper does not support the command, 130 canceled.\n") +
         kShared;
}

}  // namespace tandrel::cli
