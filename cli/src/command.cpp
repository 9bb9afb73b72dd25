// The command definition. CLI11 parses and generates the help; around it sit
// a pre-pass that gives option values the usual rules (a value may not look
// like an option; `--opt=` is an empty value) and the translation of CLI11's
// errors into our messages.
#include "command.h"

#include <CLI/CLI.hpp>
#include <array>
#include <memory>
#include <sstream>
#include <string_view>

#include "zarvane/processor/utf8.h"

namespace zarvane::cli {

namespace {

// Shown in the usage line when the arguments are empty or the program path has no file name.
constexpr const char* kDefaultProgram = "zarvane-cli";

constexpr const char* kAbout =
    "Transforms WASM modules with `externref` shims produced with the help of the guest-side reference library "
    "into modules that use real `externref`s";

constexpr const char* kInputHelp =
    "Path to the input WASM module. If set to `-`, the module will be read from the standard input";
constexpr const char* kOutputHelp =
    "Path to the output WASM module. If not specified, the module will be emitted to the standard output";
constexpr const char* kTableHelp =
    "Name of the exported `externref`s table where refs obtained from the host are placed [default: externrefs]";
// The option is registered with this text; the long one below replaces it only when `--help` is
// among the tokens.
constexpr const char* kDropFnShortHelp =
    "Function to notify the host about dropped `externref`s specified in the `module::name` format";
constexpr const char* kDropFnLongHelp =
    "Function to notify the host about dropped `externref`s specified in the `module::name` format.\n"
    "\n"
    "This function will be added as an import with a signature `(externref) -> ()` and will be called "
    "immediately before dropping each reference.";
constexpr const char* kSlotsHelp =
    "How the insert function finds a free slot of the reference table: `scan` takes the free slot with the "
    "highest index, searching down from the top of the table on every insert; `watermark` is the fast policy "
    "for hosts that release references only through the drop function (the same slots as `scan` then, and "
    "constant time without drops) [default: scan] [possible values: scan, watermark]";
constexpr const char* kThreadsHelp =
    "Number of threads that validate, analyse and encode function bodies; 1 does all on one thread. The output "
    "is the same for every number [default: $ZARVANE_THREADS, else the cores available]";
constexpr const char* kShortHelpHelp = "Print help (see more with '--help')";
constexpr const char* kLongHelpHelp = "Print help (see a summary with '-h')";

constexpr const char* kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// The options that take a value, as the pre-pass and the messages know them.
struct ValueOption {
  // Includes the leading dashes, so that it compares directly with the text of an argument before
  // any `=`.
  std::string_view long_name;
  char short_name;  // 0: none
  // How messages name the option; the same text appears for a missing, invalid or repeated value.
  std::string_view label;
};
// The order matters: parse_command_line picks labels by index, 0 for `--output` up to 4 for
// `--threads`. An option that takes a value but is not listed here passes through the pre-pass
// unsplit.
constexpr std::array<ValueOption, 5> kValueOptions = {{
    {"--output", 'o', "--output <OUTPUT>"},
    {"--table", 0, "--table <EXPORT_TABLE>"},
    {"--drop-fn", 0, "--drop-fn <DROP_FN>"},
    {"--slots", 0, "--slots <SLOTS>"},
    {"--threads", 0, "--threads <THREADS>"},
}};
constexpr std::string_view kInputLabel = "<INPUT>";

std::string error_text(std::string_view message) {
  std::string text = "error: ";
  text += message;
  text += "\n\nFor more information, try '--help'.\n";
  return text;
}

std::string missing_value(std::string_view label) {
  return "a value is required for '" + std::string(label) + "' but none was supplied";
}

// An argument that is neither an option nor the input; a long option is
// named without its value.
std::string unexpected_argument(std::string arg) {
  // `--foo=bar` is reported as `--foo`. Without a `=`, find gives npos and substr keeps the whole
  // argument.
  if (arg.starts_with("--")) arg = arg.substr(0, arg.find('='));
  return error_text("unexpected argument '" + arg + "' found");
}

// Help in the usual layout of Rust command-line tools: "<VALUE>" names,
// "-o, --output", an "Arguments" group, no type names.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("Positionals", "Arguments");
    column_width(30);
  }

  std::string make_description(const CLI::App* app) const override { return app->get_description() + "\n\n"; }

  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    // A positional already carries its angle brackets here, so make_option_opts adds nothing for
    // it.
    if (is_positional) return "<" + opt->get_name() + ">";
    std::string name;
    const std::vector<std::string>& shorts = opt->get_snames();
    const std::vector<std::string>& longs = opt->get_lnames();
    // Four spaces take the place of `-o, `, so that long names line up whether or not an option
    // has a short one.
    name += shorts.empty() ? "    " : "-" + shorts.front() + (longs.empty() ? "" : ", ");
    if (!longs.empty()) name += "--" + longs.front();
    return name;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    // The help flag has no option text, so it is shown without a value name.
    if (opt->get_positional() || opt->get_option_text().empty()) return "";
    return " <" + opt->get_option_text() + ">";
  }
};

// Removes the spaces that CLI11 leaves at the ends of lines (after a blank
// line of a multi-line description) and its blank lines at the end.
std::string trim_line_ends(const std::string& text) {
  // Works line by line: each is copied up to its last character that is not a space, then its
  // newline. Spaces at the start of a line stay. In the end at most one newline remains, so "a
  // \n\n\n" becomes "a\n".
  std::string out;
  out.reserve(text.size());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    size_t stop = end == std::string::npos ? text.size() : end;
    size_t last = stop;
    while (last > begin && text[last - 1] == ' ') --last;
    out.append(text, begin, last - begin);
    if (end == std::string::npos) break;
    out += '\n';
    begin = end + 1;
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// A lone `-` is not an option, so it can be the input or a value. Anything longer that begins with
// a dash is, numbers included: `--threads -5` is reported as a missing value.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

const ValueOption* find_long(std::string_view name) {
  for (const ValueOption& o : kValueOptions)
    if (o.long_name == name) return &o;
  return nullptr;
}
const ValueOption* find_short(char name) {
  for (const ValueOption& o : kValueOptions)
    if (o.short_name != 0 && o.short_name == name) return &o;
  return nullptr;
}

// The arguments after the program name, with every value of a value option
// as a token of its own after the option (so that CLI11 takes an attached
// empty value as empty), or the message for an option without a value.
Result<std::vector<std::string>, std::string> split_option_values(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool positional_only = false;
  // Starts at 1 to skip the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    // A copy, because the loop below shortens it.
    std::string arg = args[i];
    // A cluster led by the one short flag, such as "-ho": the flag, then the rest.
    while (!positional_only && arg.size() > 2 && arg[0] == '-' && arg[1] == 'h') {
      // `-ho` gives `-h` and leaves `-o`, which is then handled as if it had been written
      // separately. `-hhx` gives `-h` twice and leaves `-x`.
      out.emplace_back("-h");
      arg.erase(1, 1);
    }
    const ValueOption* option = nullptr;
    std::optional<std::string> attached;
    if (positional_only) {
    } else if (arg == "--") {
      // From here on arguments are passed through untouched, even those that begin with a dash.
      // The `--` itself is passed on too, as `option` stays null.
      positional_only = true;
    } else if (arg.starts_with("--")) {
      size_t eq = arg.find('=');
      option = find_long(std::string_view(arg).substr(0, eq));
      // Split at the first `=` only: `--drop-fn=a=b` has the value `a=b`, and `--table=` has an
      // empty value, which is still a value.
      if (option && eq != std::string::npos) attached = arg.substr(eq + 1);
    } else if (looks_like_option(arg)) {
      option = find_short(arg[1]);
      // `-ofile` and `-o=file` both give `file`; `-o=` gives an empty value.
      if (option && arg.size() > 2) attached = arg.substr(arg[2] == '=' ? 3 : 2);
    }
    if (option == nullptr) {
      // Unknown options also end up here, for CLI11 to report.
      out.push_back(arg);
      continue;
    }
    // Rebuilt from the table, since `arg` may still have the value attached. The form the user
    // chose, short or long, is kept.
    out.emplace_back(option->short_name != 0 && !arg.starts_with("--") ? std::string{'-', option->short_name}
                                                                       : std::string(option->long_name));
    // An attached value is taken as it is; only a value in the next argument is checked for
    // looking like an option.
    if (attached) {
      out.push_back(std::move(*attached));
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      // Advancing `i` consumes the value, so the loop does not classify it as an argument of its
      // own.
      out.push_back(args[++i]);
    } else {
      return fail(missing_value(option->label));
    }
  }
  return out;
}

bool asks_for_long_help(const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    // What follows `--` is positional, so a `--help` there is not a request. Elsewhere `--help`
    // wins over `-h`, in whichever order they come.
    if (token == "--") return false;
    if (token == "--help") return true;
  }
  return false;
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return kDefaultProgram;
  size_t slash = args[0].find_last_of('/');
  std::string name = slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
  // A path that ends in a slash leaves an empty name; `/usr/bin/tool` gives `tool`.
  return name.empty() ? kDefaultProgram : name;
}

}  // namespace

// Accepts decimal digits only, with no sign or spaces, for a number from 1 to 1024; leading zeros
// are allowed, so `007` is 7. The error is a bare reason, to which the caller adds the option and
// the value.
Result<uint32_t, std::string> parse_thread_count(std::string_view text) {
  constexpr uint32_t kMost = 1024;
  if (text.empty()) return fail(std::string("a number of threads is required"));
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(std::string("not a whole number"));
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, which also rules out overflow: `n` is at most 1024 before a step
    // and so at most 10249 after it.
    if (n > kMost) return fail("at most " + std::to_string(kMost) + " threads");
  }
  if (n == 0) return fail(std::string("at least 1 thread"));
  return n;
}

// Splits the values, lets CLI11 parse the tokens, and turns each of its exceptions into an
// EarlyExit: status 0 with the help text, or status 2 with an error text. The value checks do part
// of the work, as they store the parsed drop function, slot policy and thread count in `cli`.
Result<Cli, EarlyExit> parse_command_line(const std::vector<std::string>& args) {
  Result<std::vector<std::string>, std::string> tokens = split_option_values(args);
  // A missing value is reported before CLI11 runs, so it takes precedence even over a request for
  // help.
  if (!tokens) return fail(EarlyExit{2, "", error_text(tokens.error())});

  Cli cli;
  // CLI11 keeps references to the strings bound to options, so they have to live until parsing is
  // done. This one is moved into `cli` at the end, and only if the option was given.
  std::string output;
  std::string drop_fn;
  // Set by a value check that rejects its value: the message to show.
  std::optional<std::string> rejection;
  // CLI11 treats a non-empty string from a check as a failure and puts wording of its own around
  // it. So the check returns a placeholder, and the real message waits in `rejection` for the
  // handler below. The first rejection is kept.
  auto reject = [&rejection](std::string message) {
    if (!rejection) rejection = std::move(message);
    return std::string("rejected");
  };
  // Makes a check for one label. An empty value, as in `--output=`, gets the same message as a
  // value that is absent.
  auto non_empty = [&reject](std::string_view label) {
    return [&reject, label](const std::string& value) {
      return value.empty() ? reject(missing_value(label)) : std::string();
    };
  };

  CLI::App app(kAbout, program_name(args));
  app.formatter(std::make_shared<HelpFormatter>());
  // Removes CLI11's default help flag. It is added again after the other options, which puts it
  // last in the help.
  app.set_help_flag();
  CLI::Option* input_option = app.add_option("INPUT", cli.input, kInputHelp)->required()->check(non_empty(kInputLabel));
  CLI::Option* output_option = app.add_option("-o,--output", output, kOutputHelp)
                                   ->option_text("OUTPUT")
                                   ->check(non_empty(kValueOptions[0].label));
  CLI::Option* table_option = app.add_option("--table", cli.export_table, kTableHelp)
                                  ->option_text("EXPORT_TABLE")
                                  ->check([&reject](const std::string& value) {
                                    // check_utf8 yields something true when the text is bad.
                                    // Unlike the input and the output, an empty table name passes
                                    // this check.
                                    return check_utf8(value) ? reject(kInvalidUtf8) : std::string();
                                  });
  CLI::Option* drop_fn_option =
      app.add_option("--drop-fn", drop_fn, kDropFnShortHelp)
          ->option_text("DROP_FN")
          ->check([&](const std::string& value) {
            // Comes first because the messages below quote the value, which must not put invalid
            // UTF-8 into the output.
            if (check_utf8(value)) return reject(kInvalidUtf8);
            Result<DropFn, std::string_view> parsed = parse_drop_fn(value);
            if (!parsed)
              return reject("invalid value '" + value + "' for '" + std::string(kValueOptions[2].label) +
                            "': " + std::string(parsed.error()));
            // The result is stored here, during the check; the string bound to the option is not
            // read afterwards.
            cli.drop_fn = std::move(parsed).value();
            return std::string();
          });
  std::string slots;
  CLI::Option* slots_option =
      app.add_option("--slots", slots, kSlotsHelp)->option_text("SLOTS")->check([&](const std::string& value) {
        // The check runs only when the option is given; otherwise `cli.slots` keeps its initial
        // value.
        if (value == "scan") {
          cli.slots = SlotPolicy::Scan;
        } else if (value == "watermark") {
          cli.slots = SlotPolicy::Watermark;
        } else {
          return reject("invalid value '" + value + "' for '" + std::string(kValueOptions[3].label) +
                        "'\n  [possible values: scan, watermark]");
        }
        return std::string();
      });
  std::string threads;
  CLI::Option* threads_option =
      app.add_option("--threads", threads, kThreadsHelp)
          ->option_text("THREADS")
          ->check([&](const std::string& value) {
            Result<uint32_t, std::string> n = parse_thread_count(value);
            if (!n)
              return reject("invalid value '" + value + "' for '" + std::string(kValueOptions[4].label) + "': " +
                            n.error());
            // As with `--slots`, the check stores the number and the bound string is not used
            // again.
            cli.threads = *n;
            return std::string();
          });
  CLI::Option* help_option = app.set_help_flag("-h,--help", kShortHelpHelp);
  // Pairs each option with its label for the message about repeated arguments. If several are
  // repeated, the first in this list is the one reported.
  const std::pair<CLI::Option*, std::string_view> labelled[] = {
      {output_option, kValueOptions[0].label},
      {table_option, kValueOptions[1].label},
      {drop_fn_option, kValueOptions[2].label},
      {slots_option, kValueOptions[3].label},
      {threads_option, kValueOptions[4].label},
      {input_option, kInputLabel},
  };
  // A repeated option then raises ArgumentMismatch instead of one value silently winning.
  for (const auto& [option, label] : labelled) option->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // CLI11 takes a vector of arguments from its back, so the first argument has to be the last
  // element.
  std::vector<std::string> reversed(tokens->rbegin(), tokens->rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::vector<std::string> extra = app.remaining();
    // A stray argument turns a request for help into an error with status 2.
    if (!extra.empty()) return fail(EarlyExit{2, "", unexpected_argument(extra.front())});
    if (asks_for_long_help(*tokens)) {
      // The descriptions have to be swapped before app.help() builds the text from them.
      drop_fn_option->description(kDropFnLongHelp);
      help_option->description(kLongHelpHelp);
    }
    return fail(EarlyExit{0, trim_line_ends(app.help()), ""});
  } catch (const CLI::ValidationError& e) {
    // `rejection` holds our message if one of the checks above failed; CLI11's own text is only
    // the fallback.
    return fail(EarlyExit{2, "", error_text(rejection.value_or(e.what()))});
  } catch (const CLI::ArgumentMismatch& e) {
    // The exception does not say in a usable form which option was repeated, so the counts are
    // searched. If none is above 1, CLI11's text is shown.
    for (const auto& [option, label] : labelled)
      if (option->count() > 1)
        return fail(
            EarlyExit{2, "", error_text("the argument '" + std::string(label) + "' cannot be used multiple times")});
    return fail(EarlyExit{2, "", error_text(e.what())});
  } catch (const CLI::RequiredError&) {
    // A stray argument usually explains the missing one; report it first.
    std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) return fail(EarlyExit{2, "", unexpected_argument(extra.front())});
    return fail(EarlyExit{2, "", error_text("the following required arguments were not provided:\n  <INPUT>")});
  } catch (const CLI::ExtrasError& e) {
    std::vector<std::string> extra = app.remaining();
    // remaining() holds the arguments CLI11 could not place; the first of them is named.
    return fail(EarlyExit{2, "", unexpected_argument(extra.empty() ? e.what() : extra.front())});
  } catch (const CLI::ParseError& e) {
    // The base class of the exceptions caught above, so this handler has to stay last.
    return fail(EarlyExit{2, "", error_text(e.what())});
  }

  // Without `--output`, `cli.output` is left unset rather than made an empty path. An empty value
  // cannot get this far, as its check rejects it.
  if (output_option->count() > 0) cli.output = std::move(output);
  return cli;
}

}  // namespace zarvane::cli
