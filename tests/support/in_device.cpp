// Runs a program as an app of a fresh device: a device folder at the given platform version with
// its own deviced, removed when the program has ended. Answers the program's exit status.
//
//   in_device [--cf VERSION] [--rocketbootstrap] [--time-limit SECONDS] NAME BUNDLE_ID PROGRAM
//             [ARGUMENT...]
//
// --rocketbootstrap installs RocketBootstrap at /usr/lib/librocketbootstrap.dylib. The program is
// stopped, and in_device fails, after --time-limit seconds (120 unless given).
// BUNDLE_ID "-" installs the app without a bundle identifier. The device, and its time limit, run
// on a device clock unless BM_TEST_CLOCK=wall.
#include "device_support.h"

#include "bm/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

int main(int argc, char **argv) {
  const char *clock = std::getenv("BM_TEST_CLOCK");
  bm::clock::start(bm::clock::parseMode(clock ? clock : "").value_or(bm::clock::Mode::Device));
  const char *version = "847.2";
  int next = 1;
  bool rocketBootstrap = false;
  double timeLimit = 120;
  for (;;) {
    if (next + 1 < argc && std::strcmp(argv[next], "--cf") == 0) {
      version = argv[next + 1];
      next += 2;
    } else if (next + 1 < argc && std::strcmp(argv[next], "--time-limit") == 0) {
      timeLimit = std::atof(argv[next + 1]);
      next += 2;
      if (timeLimit <= 0) {
        std::fprintf(stderr, "in_device: --time-limit takes a number of seconds above 0\n");
        return 2;
      }
    } else if (next < argc && std::strcmp(argv[next], "--rocketbootstrap") == 0) {
      rocketBootstrap = true;
      next += 1;
    } else {
      break;
    }
  }
  if (argc - next < 3) {
    std::fprintf(stderr, "usage: in_device [--cf VERSION] [--rocketbootstrap] [--time-limit "
                         "SECONDS] NAME BUNDLE_ID PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  try {
    bm::sim::DeviceFolder device;
    device.writeProfile(std::stod(version));
    if (rocketBootstrap)
      device.installRocketBootstrap();
    bm::test::Deviced deviced(device.root());
    const std::string bundleIdentifier =
        std::strcmp(argv[next + 1], "-") == 0 ? "" : argv[next + 1];
    const std::string app =
        bm::test::installApp(device.root(), argv[next], bundleIdentifier, argv[next + 2]);
    std::vector<std::string> arguments(argv + next + 3, argv + argc);
    bm::test::Process program(app, arguments, {device.rootEntry()});
    const int status = program.wait(timeLimit);
    std::fputs(program.output().c_str(), stdout);
    if (status != 0)
      std::fprintf(stdout, "in_device: %s ended with status %d\ndeviced said:\n%s", argv[next],
                   status, deviced.process().output().c_str());
    return status == 0 ? 0 : 1;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "in_device: %s\n", error.what());
    return 1;
  }
}
