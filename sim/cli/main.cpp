// bmsim: boots a simulated device, drives it and shows what happens. Reads the command line and
// hands it to its command.
#include "children.h"
#include "commands.h"
#include "serve.h"
#include "simulated_device.h"
#include "vocabulary.h"

#include "bm/clock.h"
#include "bm/process.h"
#include "objc/bridge.h"

#include <cstdio>
#include <cstdlib>

namespace sim = bm::sim;

namespace {

// Names the clock a run of bmsim that another started plays its device on.
constexpr const char *kClockVariable = "BMSIM_CLOCK";

// Starts the device's clock before anything else, where this process plays a device itself; where
// it only runs other bmsim processes that do (several files, a matrix, walks), it takes no part,
// and they are told which clock to use.
void startClock(const sim::CommandLine &line) {
  using Command = sim::CommandLine::Command;
  const bool person = line.command == Command::Shell || line.command == Command::Serve;
  std::string word = line.clock;
  if (word.empty())
    word = std::getenv(kClockVariable) ? std::getenv(kClockVariable) : person ? "paced" : "device";
  const bm::clock::Mode mode = bm::clock::parseMode(word).value_or(bm::clock::Mode::Device);
  ::setenv(kClockVariable, bm::clock::modeName(mode), 1);
  const bool playsHere = line.command == Command::Demo || person ||
                         (line.command == Command::Run && line.run.files.size() == 1) ||
                         (line.command == Command::Explore && !line.explore.check.empty());
  if (playsHere)
    bm::clock::start(mode);
}

// The command's exit status.
int play(const sim::CommandLine &line) {
  switch (line.command) {
  case sim::CommandLine::Command::Demo:
    return sim::demoCommand(line.keep);
  case sim::CommandLine::Command::Shell:
    return sim::shellCommand(line.shell);
  case sim::CommandLine::Command::Serve:
    return sim::serve(line.serve.port, line.serve.file, line.serve.recordings, line.keep);
  case sim::CommandLine::Command::Run:
    return sim::runCommand(line.run);
  case sim::CommandLine::Command::Matrix:
    return sim::matrixCommand(line.matrix);
  case sim::CommandLine::Command::Explore:
    return sim::exploreCommand(line.explore);
  case sim::CommandLine::Command::Help:
  case sim::CommandLine::Command::Version:
  case sim::CommandLine::Command::List:
  case sim::CommandLine::Command::Merge:
    break;
  }
  return 2;
}

} // namespace

int main(int argc, char **argv, char **envp) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  sim::CommandLine line;
  try {
    line = sim::readCommandLine(words);
  } catch (const sim::BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  }
  if (line.command == sim::CommandLine::Command::Help ||
      line.command == sim::CommandLine::Command::Version) {
    std::fputs(line.text.c_str(), stdout);
    return 0;
  }
  if (line.command == sim::CommandLine::Command::List) {
    std::fputs(sim::listText(line.list, sim::stagedApps()).c_str(), stdout);
    return 0;
  }
  // Reports read and joined: nothing boots.
  if (line.command == sim::CommandLine::Command::Merge)
    return sim::mergeCommand(line.merge);
  startClock(line);
  bm::platform::startPlatformProcess(argc, argv, envp);
  sim::watchInterruptions();
  sim::endWithParentBmsim();
  bm::objc::AutoreleasePool pool;
  const int status = play(line);
  // Interrupted: not a failure of what was played, and said so, whatever the command answered;
  // bmsim serve ends so, its one way to end.
  if (sim::interrupted() && line.command != sim::CommandLine::Command::Serve && status != 2)
    return sim::kInterrupted;
  return status;
}
