// bmsim's usage made from its declaration: each command's help, and docs/bmsim.md's Markdown.
#include "declaration.h"

#include "option_checks.h"
#include "words.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace bm::sim {

namespace {

// Shared by the top help and the Markdown, so the two cannot differ. The numbers have to match
// what the commands return, such as runCommand's 2 for BadInput.
constexpr const char *kExitStatus =
    "0 every expectation held (no walk broke a promise); 1 one failed, or a device did; 2 bad "
    "input (an option, a scenario that cannot be read, a folder that cannot be written), said "
    "before anything boots; 70 the device could not come to rest (the device clock's watchdog "
    "names what kept it busy); 130 interrupted (Ctrl-C or SIGTERM), every device ended.";

// An option's name lists all its spellings, so one declared with -k and --keep reads "-k,--keep";
// a positional gives its bare name.
OptionUsage usageOf(const CLI::Option &option) {
  OptionUsage usage;
  usage.positional = option.get_positional();
  usage.name = usage.positional ? option.get_name(true) : option.get_name(false, true);
  usage.value = option.get_type_name();
  usage.about = option.get_description();
  usage.fallback = option.get_default_str();
  usage.many = option.get_items_expected_max() > 1;
  usage.required = option.get_required();
  return usage;
}

// "bmsim run [OPTION...] FILE..."
std::string usageLine(const CommandUsage &command) {
  // The empty name stands for bmsim itself, which takes a command after its options. A positional
  // that may be left out is bracketed, with the dots outside: "[FILE]...".
  std::string line = "bmsim" + (command.name.empty() ? "" : " " + command.name);
  if (std::any_of(command.options.begin(), command.options.end(),
                  [](const OptionUsage &option) { return !option.positional; }))
    line += " [OPTION...]";
  if (command.name.empty())
    line += " COMMAND [ARG...]";
  for (const OptionUsage &option : command.options)
    if (option.positional)
      line += " " + (option.required ? option.name : "[" + option.name + "]") +
              (option.many ? "..." : "");
  return line;
}

// A table of names and what they do, the text beside the name or below it.
std::string entries(const std::vector<std::pair<std::string, std::string>> &rows) {
  constexpr size_t kColumn = 24;
  std::string out;
  for (const auto &[name, about] : rows) {
    const std::string head = "  " + name;
    // At least two spaces must part the name from its text. A name of 20 characters makes a head
    // of 22 and just fits beside it; one of 21 gets a line of its own.
    if (head.size() + 2 > kColumn) {
      out += head + "\n" + wrapped(about, kColumn, kColumn);
    } else {
      std::string text = wrapped(about, kColumn, kColumn);
      // The wrapped text starts with 24 spaces, and the head takes the place of as many as it is
      // long, so the text stays in its column.
      text.replace(0, head.size(), head);
      out += text;
    }
  }
  return out;
}

// What a command does, as a sentence of its own.
std::string sentence(std::string about) {
  // Needs text that is not empty, since back() has no meaning on an empty string; every declared
  // command therefore needs a description. The cast is there because toupper is undefined for
  // negative char values.
  about[0] = char(std::toupper(static_cast<unsigned char>(about[0])));
  return about.back() == '.' ? about : about + ".";
}

// Dots are added to a positional or an option without a value type; an option with one shows that
// type instead, as in "--name TYPE".
std::string optionHead(const OptionUsage &option) {
  return option.positional || option.value.empty() ? option.name + (option.many ? "..." : "")
                                                   : option.name + " " + option.value;
}

std::string markdownCell(std::string text) {
  // A bare bar would end the table cell. The step of 2 passes the backslash and the bar it was put
  // before: in "a|b" the bar moves from 1 to 2 and the search goes on at 3, where a smaller step
  // would find it again for ever.
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2)
    text.insert(at, "\\");
  return text;
}

} // namespace

// With top set the name is left empty, which is how usageLine and usageMarkdown know bmsim's own
// options. The partition is stable, so options keep their declared order.
CommandUsage usageOf(const CLI::App &command, bool top) {
  CommandUsage usage{top ? "" : command.get_name(), command.get_description(), {}};
  for (const CLI::Option *option : command.get_options()) {
    // An empty group is CLI11's way of hiding an option. The help option is skipped because helpOf
    // adds its own row for it.
    if (option->get_group().empty() || option == command.get_help_ptr())
      continue;
    usage.options.push_back(usageOf(*option));
  }
  // What it takes first, then its options.
  std::stable_partition(usage.options.begin(), usage.options.end(),
                        [](const OptionUsage &option) { return option.positional; });
  return usage;
}

// The filter that accepts everything is needed: without one CLI11 answers just the subcommands met
// while parsing.
std::vector<std::string> commandNames(const CLI::App &app) {
  std::vector<std::string> names;
  for (const CLI::App *command : app.get_subcommands([](const CLI::App *) { return true; }))
    names.push_back(command->get_name());
  return names;
}

// The command must be the declaration's own app or one of its subcommands, as the top level is
// told by address.
std::string helpOf(const Declaration &declared, const CLI::App *command) {
  const bool top = command == &declared.app;
  const CommandUsage usage = usageOf(*command, top);
  std::string text = "usage: " + usageLine(usage) + "\n\n" + wrapped(sentence(usage.about), 0, 0);
  if (top) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App *sub : command->get_subcommands([](const CLI::App *) { return true; }))
      rows.emplace_back(sub->get_name(), sub->get_description());
    text += "\nCommands:\n" + entries(rows);
  }
  std::vector<std::pair<std::string, std::string>> taken, rows;
  // Positionals and options go to separate tables. A default of "off" is not shown here, though
  // the Markdown table does show it.
  for (const OptionUsage &option : usage.options)
    (option.positional ? taken : rows)
        .emplace_back(optionHead(option),
                      option.about + (option.fallback.empty() || option.fallback == "off"
                                          ? ""
                                          : " (default: " + option.fallback + ")"));
  rows.emplace_back("--help", "this text");
  if (!taken.empty())
    text += "\nArguments:\n" + entries(taken);
  text += "\nOptions:\n" + entries(rows);
  if (!top)
    text += "\n" + wrapped("bmsim's own options (--keep, --clock) go before or after the "
                           "command: bmsim --help.",
                           0, 0);
  else
    text += "\nExit status:\n" + wrapped(kExitStatus, 2, 2) + "\n" +
            wrapped("bmsim COMMAND --help says how a command is used; bmsim help scenarios, the "
                    "scenario language. The options above go before or after the command.",
                    0, 0);
  return text;
}

// bmsim itself comes first, under its empty name, and its commands follow.
std::vector<CommandUsage> declaredUsage() {
  const auto declared = std::make_unique<Declaration>();
  std::vector<CommandUsage> usage{usageOf(declared->app, true)};
  for (const CLI::App *command :
       declared->app.get_subcommands([](const CLI::App *) { return true; }))
    usage.push_back(usageOf(*command, false));
  return usage;
}

// An empty name asks for the top help. Unknown names are caught before get_subcommand, which would
// throw CLI11's own error in place of BadInput with a suggestion.
std::string helpText(const std::string &command) {
  const auto declared = std::make_unique<Declaration>();
  if (command.empty())
    return helpOf(*declared, &declared->app);
  const std::vector<std::string> names = commandNames(declared->app);
  if (std::find(names.begin(), names.end(), command) == names.end())
    throw BadInput("help: unknown command: " + command + didYouMean(command, names) +
                   " (bmsim --help)");
  return helpOf(*declared, declared->app.get_subcommand(command));
}

std::string usageMarkdown() {
  std::string text;
  for (const CommandUsage &command : declaredUsage()) {
    text +=
        command.name.empty() ? "### bmsim's own options\n\n" : "### bmsim " + command.name + "\n\n";
    // Four leading spaces make the usage line a code block in Markdown.
    text += "    " + usageLine(command) + "\n\n" + sentence(command.about) + "\n\n";
    if (command.options.empty())
      continue;
    text += "| Option | What it does | Default |\n|---|---|---|\n";
    for (const OptionUsage &option : command.options)
      text += "| `" + optionHead(option) + "` | " + markdownCell(option.about) + " | " +
              markdownCell(option.fallback.empty() ? "-" : option.fallback) + " |\n";
    text += "\n";
  }
  return text + "### Exit status\n\n" + kExitStatus + "\n";
}

} // namespace bm::sim
