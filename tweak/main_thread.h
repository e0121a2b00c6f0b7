// State that only the main thread touches says so where it is declared, and every touch checks it
// in debug builds: a touch from any other thread stops the process there, with its name.
#pragma once

namespace bm::tweak {

#ifdef NDEBUG
inline void checkMainThread(const char *) {}
#else
void checkMainThread(const char *what);
#endif

} // namespace bm::tweak
