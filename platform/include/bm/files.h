// Files and folders as the simulator's programs make them: bmsim, the tests, the benchmarks and
// the platform's own preference store.
#pragma once

#include <string>
#include <string_view>

namespace bm::platform {

// Writes bytes as the file at path, whole: into a new file of this writer's own beside it (mode
// 0644), renamed over it, so that a reader, or another writer at the same moment, sees one whole
// file or the other. Throws std::runtime_error saying why; nothing is left behind then.
void writeFileWhole(const std::string &path, std::string_view bytes);

// A new, empty folder named from prefix under /tmp (a device folder holds deviced's socket, whose
// path must stay short); throws std::runtime_error.
std::string makeTempFolder(const std::string &prefix);

} // namespace bm::platform
