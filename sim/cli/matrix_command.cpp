// bmsim matrix: one scenario played at each generation, a device each, as many at once as there
// are cores, and a table of its sections by generation.
#include "commands.h"

#include "children.h"
#include "generations.h"
#include "matrix_table.h"
#include "report.h"
#include "run_record.h"
#include "simulated_device.h"

#include "bm/files.h"

#include <cstdio>
#include <filesystem>
#include <map>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace bm::sim {

int matrixCommand(const MatrixOptions &options) {
  if (options.generations.empty()) {
    // The index counts from zero and is printed one higher: index 0 of 3 reads 1/3. A shard with
    // nothing to play is a success.
    std::printf("bmsim matrix: shard %zu/%zu has none of the generations\n",
                options.shard.index + 1, options.shard.count);
    return 0;
  }
  const bool keep = options.keep;
  const std::string &report = options.report;
  Matrix matrix;
  matrix.file = options.file;
  matrix.generations = options.generations;
  try {
    const std::string text = readScenarioFile(matrix.file);
    // Checked at every generation before anything boots: a line that one of them cannot play
    // belongs in a section that says which generations it is for.
    const InstalledApps apps = stagedApps();
    // Each pass overwrites the sections, so those of the last generation stay; the earlier passes
    // matter for the BadInput they may throw.
    for (const std::string &generation : matrix.generations)
      matrix.sections = checkedScenario(matrix.file, text, apps, generation).sections;
    // The report folders are checked before the first device boots, not after the plays, when the
    // page is written.
    if (!report.empty()) {
      checkedFolder(report);
      checkedFolder(report + "/logs");
    }
  } catch (const BadInput &error) {
    std::fprintf(stderr, "bmsim: %s\n", error.what());
    return 2;
  }

  const std::string folder = platform::makeTempFolder("bmsim-matrix");
  // The temporary folder is removed after the plays, so logs outlive the command only when a
  // report folder holds them.
  const std::string logs = report.empty() ? folder : report + "/logs";
  const std::string stem = fs::path(matrix.file).stem().string();
  std::vector<ChildRun> runs;
  for (const std::string &generation : matrix.generations) {
    ChildRun run;
    if (keep)
      run.arguments.push_back("--keep");
    run.arguments.insert(run.arguments.end(), {"run", "--ios", generation, "--keep-going", "--json",
                                               folder + "/" + generation + ".json", matrix.file});
    run.output = logs + "/" + stem + "-" + generation + ".log";
    runs.push_back(std::move(run));
  }
  // A jobs value of 0 means as many at once as coresToUse answers.
  const size_t count = runs.size(), atOnce = options.jobs ? options.jobs : coresToUse();
  size_t done = 0, running = 0;
  std::fprintf(stderr, "bmsim matrix: %s at %zu generations, %zu at a time\n", matrix.file.c_str(),
               count, std::min(atOnce, count));
  ChildProgress progress;
  progress.started = [&](size_t i) {
    std::fprintf(stderr, "  iOS %-4s started     (%zu of %zu done, %zu running)\n",
                 matrix.generations[i].c_str(), done, count, ++running);
  };
  progress.ended = [&](size_t i, int status, double seconds) {
    // Takes one off only above zero, since an unsigned count would wrap round to a huge number.
    running -= running > 0;
    // A child cut short may end with some other nonzero status, so once interrupted, any failure
    // is shown as an interruption. A child that ended with 0 still counts as held.
    const bool cut = status == kInterrupted || (status != 0 && interrupted());
    std::fprintf(stderr, "  iOS %-4s %-11s in %3.0f s (%zu of %zu done)\n",
                 matrix.generations[i].c_str(),
                 cut           ? "interrupted"
                 : status == 0 ? "held"
                               : "FAILED",
                 seconds, ++done, count);
  };
  const std::vector<int> statuses = runChildren(runs, atOnce, progress);

  int worst = 0;
  for (size_t i = 0; i < count; ++i) {
    // A negative status counts as 1, so statuses 0, -1 and 2 give 2. Statuses, runs and
    // generations share one index.
    worst = std::max(worst, statuses[i] < 0 ? 1 : statuses[i]);
    matrix.runs[matrix.generations[i]] =
        readRunRecord(folder + "/" + matrix.generations[i] + ".json");
  }
  // The records have to be read before this, as they lie in the folder. Removing it ahead of the
  // interruption test clears it on that path too.
  fs::remove_all(folder);
  if (interrupted()) {
    std::fprintf(stderr, "bmsim matrix: interrupted; every device has ended\n");
    return 1;
  }
  printTable(matrix);
  if (!report.empty()) {
    try {
      // The page carries the table and each generation's whole record under "runs"; matrix.json
      // gets the table alone.
      json page = tableJson(matrix);
      page["runs"] = json::object();
      for (const auto &[generation, run] : matrix.runs)
        page["runs"][generation] = run;
      writeMatrixPage(report + "/index.html", page);
      platform::writeFileWhole(report + "/matrix.json", tableJson(matrix).dump(2));
      std::printf("report: %s/index.html (the table: %s/matrix.json; each run's output: %s)\n",
                  report.c_str(), report.c_str(), logs.c_str());
    } catch (const std::exception &error) {
      std::printf("bmsim: %s\n", error.what());
      // A report that cannot be written turns 0 into 1 but does not lower a 2 from a child.
      worst = std::max(worst, 1);
    }
  }
  return worst;
}

} // namespace bm::sim
