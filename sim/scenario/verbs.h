// The scenario language, one row a verb: its name and usage, how many values it takes, what
// checks it beyond that count, what it does in words, and whether bmsim serve's page may send it.
// The parser, the shell, the page and bmsim --help read their part of each row here; the runner
// has a player for each verb.
#pragma once

#include "scenario.h"

#include <string>
#include <string_view>
#include <vector>

namespace bm::sim {

// What a line is checked against: the device's installed applications and the device it plays on.
struct CheckContext {
  const InstalledApps &apps;
  const DeviceOptions &device;
};

struct VerbRow {
  Verb verb;
  const char *name;
  const char *usage;
  size_t least, most; // how many values it takes
  // Checks the values beyond their count and fills the command's parsed forms; throws
  // ScenarioError. None when the count is all.
  void (*check)(Command &command, const CheckContext &context);
  const char *about; // for bmsim --help; a line break starts a paragraph of its own
  bool page;         // bmsim serve's page may send it
};

// The SHAPE of a "preferences-file" line: a file of a made form and depth, a FIFO, or a symbolic
// link to /dev/zero.
struct PreferencesFileShape {
  enum Kind { XMLArrays, XMLDicts, TextLists, Fifo, ZeroLink } kind;
  size_t depth = 0; // the made forms' nesting
};
// Throws std::invalid_argument for a word that is no SHAPE.
PreferencesFileShape preferencesFileShape(const std::string &word);
// A made form's bytes: a dictionary whose one value, "Deep", nests depth containers deep.
std::string preferencesFileText(const PreferencesFileShape &shape);

// Every row, in the order the language's reference lists them.
const std::vector<VerbRow> &verbTable();
// The row of the verb named name; none for an unknown name.
const VerbRow *findVerb(std::string_view name);
const VerbRow &rowOf(Verb verb);

// The language's part of bmsim --help: every verb's usage and what it does, then every event a
// scenario can expect, from the tables themselves.
std::string languageHelp();

} // namespace bm::sim
