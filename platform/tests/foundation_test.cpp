/*
 * Checks that dictionaries read from property list files, by the class method and by the
 * initialiser, hold what Python's plistlib wrote, and that input which is no dictionary gives nil
 * without a word on stderr. The parameterised test runs once for the binary and once for the XML
 * format; the other walks a list of unusable files. Each works in a temporary folder of its own
 * and makes its files there before it sends the dictionary messages.
 */
#include "bm/foundation.h"
#include "objc/bridge.h"
#include "support.h"

#include <gtest/gtest.h>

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

} // namespace
