// bmsim's command line, read in one place: which command, and its options, checked as far as
// they can be without reading a file or booting anything.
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

// bmsim run [--report DIR] [--failure-report DIR] [--trace FILE.json] [--ios VERSION]
// [--results FILE.json] [--keep-going] FILE...
struct RunOptions {
  bool keep = false;
  std::string report;             // a page per file, and an index for several
  std::string failureReport;      // a page for each file that failed
  std::string trace;              // the run in the Trace Event Format
  std::string ios;                // the generation to play at, instead of the device line's
  std::string results;            // the run's record
  bool keepGoing = false;         // after a failure, on with the next section
  std::vector<std::string> files; // this shard's
  Shard shard;
};

// bmsim matrix [--ios all|LIST] [--report DIR] FILE
struct MatrixOptions {
  bool keep = false;
  std::vector<std::string> generations; // from --ios, oldest first; this shard's
  std::string report;
  std::string file;
  Shard shard;
};

// bmsim explore [--seed N] [--minutes M | --walks N] [--steps N] [--ios VERSION|all] [--out DIR]
// [--shrink-minutes M] [--jobs N] [--json FILE] [--memory FILE] [--shard K/N], or bmsim explore
// --check FILE
struct ExploreOptions {
  bool keep = false;
  uint64_t seed = 0;
  double minutes = 5; // unless --walks is given
  size_t walks = 0;
  size_t steps = 25;
  double shrinkMinutes = 10;
  std::vector<std::string> generations; // from --ios, oldest first
  std::string out = "explore";
  std::string check;  // a scenario file to play once and check, instead of walks
  size_t jobs = 0;    // walks played side by side; 0: as many as there are cores to use
  std::string json;   // where the run's coverage is written as JSON; none when empty
  std::string memory; // the failures remembered; empty: failures.json in out
  Shard shard;        // of the walks
};

// bmsim merge [--json FILE] FILE...: the JSON reports of an explore run's shards, joined
struct MergeOptions {
  std::vector<std::string> files;
  std::string json; // where the joined report is written; none when empty
};

// bmsim serve [--port N] [--recordings DIR] [FILE]
struct ServeOptions {
  bool keep = false;
  int port = 8640;
  std::string recordings = "."; // where the page's recordings are saved
  std::string file;
};

// bmsim shell [--record FILE]
struct ShellOptions {
  bool keep = false;
  std::string record; // where what was played is written as a scenario, at the end
};

struct CommandLine {
  enum class Command { Help, Demo, Shell, Serve, Run, Matrix, Explore, Merge };
  Command command = Command::Help;
  bool keep = false; // also in the command's options
  std::string clock; // --clock: wall, device or paced; empty for the command's own
  RunOptions run;
  MatrixOptions matrix;
  ExploreOptions explore;
  MergeOptions merge;
  ServeOptions serve;
  ShellOptions shell;
};

// Reads the words after "bmsim"; throws BadInput saying what is wrong (and the command's usage
// when that is what is wrong). No words at all, like --help, answer Help.
CommandLine readCommandLine(const std::vector<std::string> &words);

} // namespace bm::sim
