#include "bm/foundation.h"
#include "objc/bridge.h"
#include "support.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

using namespace bm::objc;
using namespace bm::objc::literals;
using bm::test::StderrCapture;
using bm::test::TempDir;

namespace {

// Written by Python's plistlib in the given format, as the platform's preference writer does.
constexpr const char *kWritePreferences = R"(
import plistlib, sys
prefs = {"Enabled": True, "PreventSleepTime": 600, "Mobilizer": "YES",
         "BMEnable-com.example.radio": False}
with open(sys.argv[1], "wb") as f:
    plistlib.dump(prefs, f, fmt=plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML)
)";

// Returns the stored object as it is, number or string, whatever the name says; both kinds answer
// boolValue and floatValue.
id stringValue(id dictionary, const char *key) {
  return send<id>(dictionary, "objectForKey:"_sel, nsstring(key));
}

class DictionaryFromFile : public testing::TestWithParam<const char *> {};

TEST_P(DictionaryFromFile, ReadsPreferencesWrittenByPlistlib) {
  TempDir dir;
  const std::string path = dir / "prefs.plist";
  ASSERT_EQ(bm::test::runPython(kWritePreferences, {path, GetParam()}), 0);

  // The mutable class has to answer a mutable dictionary, so the kind of the result is checked as
  // well as its contents.
  for (Class cls : {"NSDictionary"_cls, "NSMutableDictionary"_cls}) {
    id prefs = send<id>(cls, "dictionaryWithContentsOfFile:"_sel, nsstring(path));
    ASSERT_NE(prefs, nullptr) << class_getName(cls);
    EXPECT_TRUE(isKindOf(prefs, cls));
    EXPECT_EQ(send<NSUInteger>(prefs, "count"_sel), 4u);
    EXPECT_TRUE(send<BOOL>(stringValue(prefs, "Enabled"), "boolValue"_sel));
    EXPECT_FLOAT_EQ(send<float>(stringValue(prefs, "PreventSleepTime"), "floatValue"_sel), 600);
    EXPECT_TRUE(send<BOOL>(stringValue(prefs, "Mobilizer"), "boolValue"_sel));
    EXPECT_FALSE(send<BOOL>(stringValue(prefs, "BMEnable-com.example.radio"), "boolValue"_sel));
  }

  id initialised = send<id>(send<id>("NSDictionary"_cls, "alloc"_sel),
                            "initWithContentsOfFile:"_sel, nsstring(path));
  EXPECT_EQ(send<NSUInteger>(initialised, "count"_sel), 4u);
  // This one came from alloc and is owned here, unlike the results of
  // dictionaryWithContentsOfFile: above.
  send(initialised, "release"_sel);
}

INSTANTIATE_TEST_SUITE_P(Formats, DictionaryFromFile, testing::Values("binary", "xml"));

// As on the platform, appending nil is a caller's error that raises; appending a string joins.
TEST(StringByAppending, NilRaisesAsOnThePlatform) {
  AutoreleasePool pool;
  const Ref<> mutableText = Ref<>::adopt(send<id>(nsstring("BMEnable-"), "mutableCopy"_sel));
  for (id receiver : {nsstring("BMEnable-"), mutableText.get()}) {
    EXPECT_EQ(utf8(send<id>(receiver, "stringByAppendingString:"_sel, nsstring("com.example"))),
              "BMEnable-com.example");
    std::string raised;
    try {
      send<id>(receiver, "stringByAppendingString:"_sel, id(nullptr));
    } catch (...) {
      raised = "raised";
    }
    EXPECT_EQ(raised, "raised") << class_getName(object_getClass(receiver));
  }
}

TEST(DictionaryFromFile, AnswersNilQuietlyForWhatIsNoDictionary) {
  TempDir dir;
  bm::test::writeFile(dir / "empty.plist", "");
  bm::test::writeFile(dir / "garbage.plist", "this is { not a property list");
  // Begins with the signature of the binary format but ends before the trailer which that format
  // needs.
  bm::test::writeFile(dir / "truncated.plist", "bplist00\xd1\x01\x02");
  // These two are well-formed property lists whose top object is an array or a string.
  ASSERT_EQ(bm::test::runPython("import plistlib, sys\n"
                                "open(sys.argv[1], 'wb').write(plistlib.dumps([1, 2]))\n"
                                "open(sys.argv[2], 'wb').write(plistlib.dumps('text', "
                                "fmt=plistlib.FMT_BINARY))\n",
                                {dir / "array.plist", dir / "string.plist"}),
            0);
  for (const char *name : {"missing.plist", "empty.plist", "garbage.plist", "truncated.plist",
                           "array.plist", "string.plist"}) {
    // A new capture for each file, so that a message is blamed on the file that caused it.
    StderrCapture stderrText;
    id prefs =
        send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(dir / name));
    id initialised = send<id>(send<id>("NSMutableDictionary"_cls, "alloc"_sel),
                              "initWithContentsOfFile:"_sel, nsstring(dir / name));
    EXPECT_EQ(prefs, nullptr) << name;
    EXPECT_EQ(initialised, nullptr) << name;
    EXPECT_EQ(stderrText.text(), "") << name;
  }
}

// Files nested deep in each text form: a dictionary whose one value is levels containers deep.
std::string repeated(const std::string &text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i)
    out += text;
  return out;
}
std::string xmlArrays(size_t levels) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\"><dict><key>Deep</key>" +
         repeated("<array>", levels) + repeated("</array>", levels) + "</dict></plist>\n";
}
std::string xmlDicts(size_t levels) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\"><dict><key>Deep</key>" +
         repeated("<dict><key>k</key>", levels) + "<true/>" + repeated("</dict>", levels) +
         "</dict></plist>\n";
}
std::string textLists(size_t levels) {
  return "{Deep = " + repeated("(", levels) + repeated(")", levels) + ";}";
}
std::string textDicts(size_t levels) {
  return "{Deep = " + repeated("{k = ", levels) + "v" + repeated(";}", levels) + ";}";
}

// Reads path with +[NSDictionary dictionaryWithContentsOfFile:] on a thread of a dispatch
// worker's stack size, 512 KiB, releasing what was read there too; answers whether it was a
// dictionary.
bool readsOnWorkerStack(const std::string &path) {
  struct Read {
    std::string path;
    bool dictionary = false;
  } read{path};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 512 * 1024);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attributes,
      [](void *argument) -> void * {
        auto &read = *static_cast<Read *>(argument);
        ThreadRegistration registration;
        AutoreleasePool pool;
        read.dictionary = send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel,
                                   nsstring(read.path)) != nullptr;
        return nullptr;
      },
      &read);
  pthread_attr_destroy(&attributes);
  if (made != 0)
    ADD_FAILURE() << "no thread";
  else
    pthread_join(thread, nullptr);
  return read.dictionary;
}

struct DeepFile {
  const char *name;
  std::string (*make)(size_t levels);
  size_t atBound; // the levels that make 256 in the form's count (XML counts its elements)
};

void PrintTo(const DeepFile &file, std::ostream *out) { *out << file.name; }

class DeepPreferences : public testing::TestWithParam<DeepFile> {};

// The main thread's stack holds about 80,000 levels of GNUstep's parser, a worker's 4,500: a file
// 200,000 deep would bring either down. Such a file reads as missing, and so does one a level past
// the bound of 256; one at the bound reads whole, on a worker too.
TEST_P(DeepPreferences, ReadsAsMissingPastTheBoundAndWholeAtIt) {
  TempDir dir;
  const std::string deep = dir / "deep.plist", bounded = dir / "bounded.plist",
                    over = dir / "over.plist";
  bm::test::writeFile(deep, GetParam().make(200000));
  bm::test::writeFile(bounded, GetParam().make(GetParam().atBound));
  bm::test::writeFile(over, GetParam().make(GetParam().atBound + 1));
  EXPECT_EQ(send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(deep)),
            nullptr);
  EXPECT_FALSE(readsOnWorkerStack(deep));
  EXPECT_TRUE(readsOnWorkerStack(bounded));
  EXPECT_FALSE(readsOnWorkerStack(over));
  id whole = send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(bounded));
  EXPECT_NE(send<id>(whole, "objectForKey:"_sel, nsstring("Deep")), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DeepPreferences,
    testing::Values(DeepFile{"xml_arrays", xmlArrays, 254}, DeepFile{"xml_dicts", xmlDicts, 253},
                    DeepFile{"text_lists", textLists, 255}, DeepFile{"text_dicts", textDicts, 255}),
    [](const testing::TestParamInfo<DeepFile> &info) { return std::string(info.param.name); });

// Reads path on a thread of its own and answers whether it was a dictionary; a read that has not
// come back after ten seconds is waiting on what it opened, and ends the test program, since
// nothing can bring that thread back.
bool readsWithoutWaiting(const std::string &path) {
  auto read = std::async(std::launch::async, [path] {
    ThreadRegistration registration;
    AutoreleasePool pool;
    return send<id>("NSDictionary"_cls, "dictionaryWithContentsOfFile:"_sel, nsstring(path)) !=
           nullptr;
  });
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::printf("reading %s did not come back\n", path.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }
  return read.get();
}

// Only a regular file is read: whatever else stands in the file's place reads as missing at once.
TEST(DictionaryFromFile, ReadsOnlyARegularFileOfBoundedSize) {
  TempDir dir;
  const std::string normal = dir / "normal.plist";
  bm::test::writeFile(normal, "{Enabled = 1;}");
  ASSERT_EQ(mkfifo((dir / "fifo.plist").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero.plist").c_str()), 0);
  ASSERT_EQ(symlink(normal.c_str(), (dir / "linked.plist").c_str()), 0);
  std::filesystem::create_directory(dir / "folder.plist");
  // A file at the size bound, 4 MiB, reads; a byte more does not.
  const std::string head = "{Enabled = 1; Padding = \"", tail = "\";}";
  const size_t bound = size_t{4} << 20;
  bm::test::writeFile(dir / "at-bound.plist",
                      head + std::string(bound - head.size() - tail.size(), 'x') + tail);
  bm::test::writeFile(dir / "over-bound.plist",
                      head + std::string(bound + 1 - head.size() - tail.size(), 'x') + tail);
  const struct {
    const char *name;
    bool reads;
  } files[] = {{"normal.plist", true},      {"linked.plist", true},  {"at-bound.plist", true},
               {"over-bound.plist", false}, {"folder.plist", false}, {"fifo.plist", false},
               {"zero.plist", false}};
  for (const auto &file : files) {
    StderrCapture stderrText;
    EXPECT_EQ(readsWithoutWaiting(dir / file.name), file.reads) << file.name;
    EXPECT_EQ(stderrText.text(), "") << file.name;
  }
}

} // namespace
