// bmsim's command line, declared in one place: every command and option with what it does and
// its default. The reading, each command's --help and docs/bmsim.md's usage are made from that
// one declaration (command_line.cpp); the options are checked as far as they can be without
// reading a file or booting anything.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bm::sim {

// Bad input: said on standard error as "bmsim: WHY"; the command answers 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The part of a run's files, generations or walks a machine plays: of N disjoint parts, the K-th
// (--shard K/N; index K - 1), each file, generation or walk i being part i mod N.
struct Shard {
  size_t index = 0, count = 1;
  bool has(size_t i) const { return i % count == index; }
  template <typename List> List of(const List &all) const {
    List part;
    for (size_t i = 0; i < all.size(); ++i)
      if (has(i))
        part.push_back(all[i]);
    return part;
  }
};

struct RunOptions {
  bool keep = false;
  std::string report;             // a page per file, and an index for several
  std::string failureReport;      // a page for each file that failed
  std::string trace;              // the run in the Trace Event Format
  std::string ios;                // the generation to play at, instead of the device line's
  std::string json;               // the run's record
  bool keepGoing = false;         // after a failure, on with the next section
  std::vector<std::string> files; // this shard's
  Shard shard;
};

struct MatrixOptions {
  bool keep = false;
  std::vector<std::string> generations; // from --ios, oldest first
  std::string report;
  size_t jobs = 0; // runs played side by side; 0: as many as there are cores to use
  std::string file;
  Shard shard; // of the generations
};

struct ExploreOptions {
  bool keep = false;
  uint64_t seed = 0;
  double minutes = 5; // unless --walks is given
  size_t walks = 0;
  size_t steps = 25;
  double shrinkMinutes = 10;
  std::vector<std::string> generations; // from --ios, oldest first
  std::string out = "explore";          // --report: where the shrunk scenarios are written
  std::string check;                    // a scenario file to play once and check, instead of walks
  size_t jobs = 0;    // walks played side by side; 0: as many as there are cores to use
  std::string json;   // where the run's coverage is written as JSON; none when empty
  std::string memory; // the failures remembered; empty: failures.json in out
  Shard shard;        // of the walks
};

// bmsim merge: the JSON reports of an explore run's shards, joined.
struct MergeOptions {
  std::vector<std::string> files;
  std::string json; // where the joined report is written; none when empty
};

struct ServeOptions {
  bool keep = false;
  int port = 8640;
  std::string recordings = "."; // where the page's recordings are saved
  std::string file;
};

struct ShellOptions {
  bool keep = false;
  std::string record; // where what was played is written as a scenario, at the end
};

struct CommandLine {
  // Help and Version: the text to print is in `text`.
  enum class Command { Help, Version, Demo, Shell, Serve, Run, Matrix, Explore, List, Merge };
  Command command = Command::Help;
  std::string text;  // what Help and Version print, on standard output
  bool keep = false; // also in the command's options
  std::string clock; // --clock: wall, device or paced; empty for the command's own
  RunOptions run;
  MatrixOptions matrix;
  ExploreOptions explore;
  MergeOptions merge;
  ServeOptions serve;
  ShellOptions shell;
  std::string list; // bmsim list WHAT: the table to print
};

// Reads the words after "bmsim"; throws BadInput saying what is wrong and where to read how the
// command is used. --help (after a command: that command's alone), "bmsim help [COMMAND]" and
// --version answer Help or Version with the text to print. No words at all throw BadInput with
// bmsim's help, which is then said on standard error.
CommandLine readCommandLine(const std::vector<std::string> &words);

// What the declaration says, for the help and the docs, and for the tests that compare them.
struct OptionUsage {
  std::string name;     // "--report", or a positional's "FILE"
  std::string value;    // what it takes ("DIR"); empty for a flag
  std::string about;    // what it does
  std::string fallback; // its default, as a person says it
  bool positional = false;
  bool many = false;     // a positional that takes several
  bool required = false; // a positional that must be given
};
struct CommandUsage {
  std::string name; // "run"; empty for bmsim itself
  std::string about;
  std::vector<OptionUsage> options; // the visible ones, in the order declared; no --help
};

// bmsim's own options, then each command's, in the order they are declared.
std::vector<CommandUsage> declaredUsage();

// A command's help (empty name: bmsim's), made from the declaration; throws BadInput for a name
// that is no command.
std::string helpText(const std::string &command);

// docs/bmsim.md's usage section, in Markdown, made from the declaration (bmsim help --markdown).
std::string usageMarkdown();

} // namespace bm::sim
