// bmsim's commands. Each answers bmsim's exit status: 0 every expectation held (or no walk broke
// a promise), 1 one did not (or a device failed), 2 bad input, said before anything boots;
// kInterrupted once SIGINT or SIGTERM came (main answers it for any command but serve).
#pragma once

#include "command_line.h"
#include "generations.h"

#include <string>

namespace bm::sim {

// The exit status of a command that was interrupted, as a shell gives one that SIGINT ended.
constexpr int kInterrupted = 130;

// bmsim demo: the features played in turn on one device, told in words, and a table of which
// behaved.
int demoCommand(bool keep);

// bmsim shell: scenario commands typed one a line, played on one device as they come; with
// --record, what was played written as a scenario at the end.
int shellCommand(const ShellOptions &options);

// bmsim run: scenario files played on devices of their own, their runs recorded, drawn as pages
// and written as traces.
int runCommand(const RunOptions &options);

// bmsim matrix: one scenario file played at each generation, tabled.
int matrixCommand(const MatrixOptions &options);

// bmsim explore: random walks of the scenario language's own actions on fresh devices, each
// checked against the model of what the library promises; a walk that breaks a promise is shrunk
// to a short scenario that still breaks it and written to the --report folder, playable with
// bmsim run.
int exploreCommand(const ExploreOptions &options);

// bmsim merge: the JSON reports of bmsim explore's shards joined into the report of one run.
int mergeCommand(const MergeOptions &options);

// A scenario file's whole text; throws BadInput when it cannot be read.
std::string readScenarioFile(const std::string &path);

// A scenario's text planned at ios (its own device line's when empty) and every line checked;
// throws BadInput naming the file, the generation when one is chosen, the line and why.
ScenarioPlan checkedScenario(const std::string &path, const std::string &text,
                             const InstalledApps &apps, const std::string &ios);

// A folder that outputs are written into, made where it is not; throws BadInput saying why not.
void checkedFolder(const std::string &folder);

} // namespace bm::sim
