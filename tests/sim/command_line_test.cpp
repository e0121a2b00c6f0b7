// bmsim's command line, read in one place: what each command's options come to, and what is
// refused, with why, before anything is read or booted.
#include "command_line.h"

#include <gtest/gtest.h>

namespace bm::sim {
namespace {

using Command = CommandLine::Command;

// Each call builds a new CommandLine from a list of words without the program's name. Its command
// says which command was chosen, and that command's options sit in a member of their own, so run's
// are under run.run and matrix's under matrix.matrix. The checks are EXPECT ones, so one wrong
// field does not hide the others.
TEST(CommandLine, ReadsEachCommandAndItsOptions) {
  // Options and files are mixed here. --keep-going and --keep take no value, so the a.scn and
  // b.scn after them must still be read as files, in the order given.
  const CommandLine run = readCommandLine(
      {"run", "--report", "pages", "--ios", "5.0", "--keep-going", "a.scn", "--keep", "b.scn"});
  EXPECT_EQ(run.command, Command::Run);
  EXPECT_EQ(run.run.report, "pages");
  EXPECT_EQ(run.run.ios, "5.0");
  EXPECT_TRUE(run.run.keepGoing);
  EXPECT_TRUE(run.run.keep) << "--keep after the command too";
  EXPECT_EQ(run.run.files, (std::vector<std::string>{"a.scn", "b.scn"}));

  // --keep stands before the command's name here, and must still reach the options of the command
  // that follows it.
  const CommandLine matrix = readCommandLine({"--keep", "matrix", "--ios", "5.1-6.0,8.0", "f.scn"});
  EXPECT_EQ(matrix.command, Command::Matrix);
  EXPECT_TRUE(matrix.matrix.keep);
  // A list may mix ranges and single versions, and a range includes both its ends: 5.1-6.0 gives
  // 5.1 and 6.0, then 8.0 is added.
  EXPECT_EQ(matrix.matrix.generations, (std::vector<std::string>{"5.1", "6.0", "8.0"}));
  EXPECT_EQ(readCommandLine({"matrix", "f.scn"}).matrix.generations.size(), 9u) << "all";

  const CommandLine walks = readCommandLine({"explore", "--walks", "3", "--seed", "7"});
  EXPECT_EQ(walks.explore.walks, 3u);
  EXPECT_EQ(walks.explore.minutes, 0) << "--walks in place of the minutes";
  EXPECT_EQ(walks.explore.seed, 7u);
  EXPECT_EQ(walks.explore.steps, 25u);
  // 0 can only mean that --jobs was not given, since a written --jobs 0 is refused in the test
  // below.
  EXPECT_EQ(walks.explore.jobs, 0u) << "as many as there are cores, unless told";
  const CommandLine jobs =
      readCommandLine({"explore", "--jobs", "2", "--json", "run.json", "--report", "found"});
  EXPECT_EQ(jobs.explore.jobs, 2u);
  EXPECT_EQ(jobs.explore.json, "run.json");
  // For explore, --report fills out, while for run the same option fills report.
  EXPECT_EQ(jobs.explore.out, "found");
  EXPECT_EQ(readCommandLine({"explore"}).explore.out, "explore");
  EXPECT_EQ(readCommandLine({"matrix", "--jobs", "3", "f.scn"}).matrix.jobs, 3u);
  EXPECT_EQ(readCommandLine({"matrix", "f.scn"}).matrix.jobs, 0u) << "as many as there are cores";
  // The old names of options still read, for the scripts that use them.
  EXPECT_EQ(readCommandLine({"run", "--results", "r.json", "a.scn"}).run.json, "r.json");
  EXPECT_EQ(readCommandLine({"run", "--json", "r.json", "a.scn"}).run.json, "r.json");
  EXPECT_EQ(readCommandLine({"explore", "--out", "found"}).explore.out, "found");
  // A release written as a person writes it: 7 is 7.0.
  EXPECT_EQ(readCommandLine({"run", "--ios", "7", "a.scn"}).run.ios, "7.0");
  // A bare number is completed before the range is spread out: 5-6 becomes 5.0-6.0, which takes in
  // 5.1 between its ends.
  EXPECT_EQ(readCommandLine({"matrix", "--ios", "5-6,8", "f.scn"}).matrix.generations,
            (std::vector<std::string>{"5.0", "5.1", "6.0", "8.0"}));
  const CommandLine minutes = readCommandLine({"explore", "--minutes", "0.5", "--ios", "7.0"});
  // Comparing exactly is sound here, because 0.5 has an exact binary form; a value such as 0.1
  // would depend on how it was parsed.
  EXPECT_EQ(minutes.explore.minutes, 0.5);
  EXPECT_EQ(minutes.explore.generations, (std::vector<std::string>{"7.0"}));

  // A shard: the K-th of N parts, part i of each list being i mod N.
  const CommandLine shard = readCommandLine({"explore", "--shard", "2/3", "--memory", "m.json"});
  // The command line counts shards from 1 and the field from 0, so 2/3 is stored as index 1 with
  // count 3.
  EXPECT_EQ(shard.explore.shard.index, 1u);
  EXPECT_EQ(shard.explore.shard.count, 3u);
  EXPECT_EQ(shard.explore.memory, "m.json");
  // Without --shard the count is 1, and as i mod 1 is 0 for every i, nothing is left out.
  EXPECT_EQ(readCommandLine({"explore"}).explore.shard.count, 1u) << "the whole run";
  // Shard 2/2 keeps the files whose place, counted from 0, is 1 mod 2: b at 1 and d at 3. The
  // fields already hold the shard's own part, so whoever reads them must not divide the list
  // again.
  EXPECT_EQ(readCommandLine({"run", "--shard", "2/2", "a", "b", "c", "d", "e"}).run.files,
            (std::vector<std::string>{"b", "d"}));
  // For matrix it is the generations that are divided, not the file. Of the nine, 1/4 keeps places
  // 0, 4 and 8, so adding a version to the known ones changes this list as well as the count of
  // nine above.
  EXPECT_EQ(readCommandLine({"matrix", "--shard", "1/4", "f.scn"}).matrix.generations,
            (std::vector<std::string>{"4.0", "5.1", "8.0"}));
  // Two files leave nothing for the third shard. That is taken as an empty list, although run with
  // no FILE at all is refused: the need for a file is judged on the words given, not on the
  // shard's part.
  EXPECT_TRUE(readCommandLine({"run", "--shard", "3/3", "a", "b"}).run.files.empty());
  const CommandLine merge = readCommandLine({"merge", "--json", "all.json", "1.json", "2.json"});
  EXPECT_EQ(merge.command, Command::Merge);
  EXPECT_EQ(merge.merge.json, "all.json");
  EXPECT_EQ(merge.merge.files, (std::vector<std::string>{"1.json", "2.json"}));

  const CommandLine serve = readCommandLine({"serve", "--port", "0", "live.scn"});
  EXPECT_EQ(serve.command, Command::Serve);
  // 0 is the lowest port taken and must stay apart from a port not given, which is 8640.
  EXPECT_EQ(serve.serve.port, 0);
  EXPECT_EQ(serve.serve.file, "live.scn");
  EXPECT_EQ(readCommandLine({"serve"}).serve.port, 8640);
  EXPECT_EQ(readCommandLine({"serve"}).serve.recordings, ".");
  // The folder must exist when the words are read, as a missing one is refused, so this line needs
  // a /tmp on the machine running the tests.
  EXPECT_EQ(readCommandLine({"serve", "--recordings", "/tmp"}).serve.recordings, "/tmp");
  const CommandLine shell = readCommandLine({"--keep", "shell", "--record", "kept.scn"});
  EXPECT_EQ(shell.command, Command::Shell);
  EXPECT_EQ(shell.shell.record, "kept.scn");
  EXPECT_TRUE(shell.shell.keep);

  // Help is answered ahead of the checks for what is missing: run --help names no file and is
  // still not refused.
  for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"run", "--help"}, {"--keep", "serve", "--help"}, {"help"}})
    EXPECT_EQ(readCommandLine(words).command, Command::Help) << testing::PrintToString(words);
  const CommandLine version = readCommandLine({"--version"});
  EXPECT_EQ(version.command, Command::Version);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // version after it free.
  EXPECT_EQ(version.text.rfind("bmsim ", 0), 0u) << version.text;
  EXPECT_EQ(readCommandLine({"run", "--version"}).command, Command::Version);
}

// Every row must make readCommandLine throw BadInput. An exception of another type is not caught
// here and fails the test, leaving the remaining rows untried.
TEST(CommandLine, RefusesWhatItCannotTakeSayingWhy) {
  const struct {
    std::vector<std::string> words;
    // A part of the message, found anywhere in it, so a row may leave out the command's name or
    // the closing hint. The row for run with iOS 9.0 stops after 4.1, and so does not depend on
    // the rest of the known versions.
    const char *says;
  } cases[] = {
      {{}, "which command?"},
      {{"fly"}, "unknown command: fly (bmsim --help)"},
      {{"rnu", "f"}, "unknown command: rnu (did you mean run?)"},
      {{"sevre"}, "unknown command: sevre (did you mean serve?)"},
      {{"help", "matirx"}, "help: unknown command: matirx (did you mean matrix?)"},
      {{"run"}, "run: FILE is required (bmsim run --help)"},
      {{"run", "--report"}, "run: --report needs a value"},
      {{"run", "--colour", "a.scn"}, "run: unknown option --colour (bmsim run --help)"},
      {{"run", "--reprot", "r", "a.scn"}, "run: unknown option --reprot (did you mean --report?)"},
      {{"run", "--seed", "1", "a.scn"}, "run: unknown option --seed"},
      {{"run", "--ios", "9.0", "a.scn"}, "run: --ios: unknown iOS version \"9.0\" (known: 4.0 4.1"},
      {{"run", "--ios", "6.0-7.0", "a.scn"}, "a run plays one version, bmsim matrix a list"},
      {{"run", "--trace", "t.json", "a.scn", "b.scn"}, "--trace writes one run"},
      {{"run", "--json", "r.json", "a.scn", "b.scn"}, "--json writes one run"},
      {{"matrix", "a.scn", "b.scn"}, "matrix: one argument too many: b.scn (bmsim matrix --help)"},
      {{"matrix", "--ios", "4.2-9.0", "a.scn"}, "matrix: --ios: unknown iOS version \"9.0\""},
      {{"matrix", "--ios", "8.0-4.2", "a.scn"}, "the range \"8.0-4.2\" runs backwards"},
      {{"matrix", "--ios", "5.0,,6.0", "a.scn"}, "an empty item"},
      {{"matrix", "--jobs", "many", "a.scn"}, "matrix: --jobs: \"many\" is not a number"},
      {{"explore", "--walks", "1", "--minutes", "1"}, "--minutes excludes --walks"},
      {{"explore", "--walks", "0"}, "--walks: takes a whole number from 1 to 1000000000, not 0"},
      {{"explore", "--walks", "2.5"}, "--walks: \"2.5\" is not a whole number"},
      {{"explore", "--minutes", "0"},
       "--minutes: takes a number above 0 and at most 1000000, not 0"},
      {{"explore", "--minutes", "x"}, "explore: --minutes: \"x\" is not a number (bmsim explore"},
      {{"explore", "--minutes", "-1"}, "--minutes: takes a number above 0"},
      {{"explore", "--shrink-minutes", "1e400"}, "--shrink-minutes: takes a number above 0"},
      {{"explore", "--steps", "2000"}, "--steps: takes a whole number from 1 to 1000, not 2000"},
      {{"explore", "--ios", "3.0"}, "--ios: unknown iOS version \"3.0\""},
      {{"explore", "--seed", "-4"},
       "--seed: takes a whole number from 0 to 999999999999999, not -4"},
      {{"explore", "--seed", "1234567890123456789"}, "from 0 to 999999999999999"},
      {{"explore", "--fast"}, "explore: unknown option --fast"},
      {{"explore", "--jobs", "0"}, "--jobs: takes a whole number from 1 to 64, not 0"},
      {{"explore", "--json"}, "explore: --json needs a value"},
      {{"explore", "--shard", "3/2"}, "--shard: takes K/N, the K-th of N parts"},
      {{"explore", "--shard", "0/2"}, "--shard: takes K/N"},
      {{"explore", "--shard", "2"}, "--shard: takes K/N"},
      {{"explore", "--shard", "1/2000"}, "--shard: takes K/N"},
      {{"run", "--shard", "a/b", "a.scn"}, "--shard: takes K/N"},
      {{"matrix", "--shard", "1/-2", "a.scn"}, "--shard: takes K/N"},
      {{"merge"}, "merge: FILE is required"},
      {{"serve", "--port", "70000"},
       "serve: --port: takes a whole number from 0 to 65535, not 70000"},
      {{"serve", "--port", "abc"}, "serve: --port: \"abc\" is not a number"},
      {{"serve", "a.scn", "b.scn"}, "serve: one argument too many: b.scn"},
      {{"serve", "--recordings", "/nonexistent/folder"}, "--recordings: Directory does not exist"},
      {{"shell", "--record"}, "shell: --record needs a value"},
      {{"demo", "x"}, "demo: one argument too many: x"},
      {{"--clock", "wal", "demo"},
       "--clock: \"wal\" is not one of device, paced, wall (did you "
       "mean wall?)"},
  };
  for (const auto &c : cases) {
    // All rows fail at the same few lines below, so the trace adds the row's words to tell them
    // apart.
    SCOPED_TRACE(testing::PrintToString(c.words));
    try {
      readCommandLine(c.words);
      // Reached only when nothing was thrown; it records the failure and the loop goes on to the
      // next row.
      ADD_FAILURE() << "taken";
    } catch (const BadInput &error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      // Said without CLI11's own forms of numbers.
      EXPECT_EQ(std::string(error.what()).find(".000000"), std::string::npos) << error.what();
    }
  }
}

} // namespace
} // namespace bm::sim
