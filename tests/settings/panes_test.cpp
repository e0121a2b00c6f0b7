// The settings panes: the hidden group revealed by over-scrolling, the filtering of rows, and how
// a row's value is stored.
#include "bm/device_folder.h"
#include "library.h"
#include "objects.h"
#include "support.h"

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Opens settings panes without showing them and checks their rows after simulated scrolling,
// loading from damaged files, and storing of values. Everything goes through the Objective-C
// runtime by name: openPane makes a pane and sends viewDidLoad itself, rows counts its specifiers,
// and drag plays the messages of a finger on its table. The filtering test swaps a method
// implementation for the whole process, and others change files on the device, so each of these
// undoes its change before it ends.
Ref<> openPane(const char *cls) {
  Ref<> pane = Ref<>::adopt(send<id>(send<id>(objc_getClass(cls), "alloc"_sel), "init"_sel));
  send(pane.get(), "viewDidLoad"_sel);
  return pane;
}

NSUInteger rows(const Ref<> &pane) {
  return send<NSUInteger>(send<id>(pane.get(), "specifiers"_sel), "count"_sel);
}

// Reads the instance variable straight from the object's memory, at the offset the runtime gives
// for its class. The cast holds only as long as the variable is a long long.
long long overscrollCount(const Ref<> &pane) {
  return *reinterpret_cast<long long *>(reinterpret_cast<char *>(pane.get()) +
                                        ivar_getOffset(class_getInstanceVariable(
                                            object_getClass(pane.get()), "thresholdOveredCount")));
}

// The resting offset of the list's end, and the offset `past` points beyond it.
double endOf(id table) {
  // Negative when the content is shorter than the list, so drag clamps its resting place to 0.
  return send<CGSize>(table, "contentSize"_sel).height -
         send<CGRect>(table, "frame"_sel).size.height;
}

// One drag: pulled from its resting place to `past` points beyond the end (through the offsets
// on the way, staying there a while), let go, and bounced back.
void drag(const Ref<> &pane, double past, const std::function<void()> &whilePast = {}) {
  id table = send<id>(pane.get(), "table"_sel);
  const double rest = std::max(0.0, endOf(table));
  send(table, "setDragging:"_sel, BOOL(YES));
  // The end is asked for again at each step, so the target follows a content size that changes
  // during the drag. With past 66 and a steady size, the offsets are 0, 10 and so on to 60 beyond
  // the end, then 66 three times below.
  for (double y = rest; y < endOf(table) + past; y += 10)
    send(table, "setContentOffset:"_sel, CGPoint{0, y});
  for (int i = 0; i < 3; ++i)
    send(table, "setContentOffset:"_sel, CGPoint{0, endOf(table) + past});
  if (whilePast)
    whilePast();
  // Dragging ends before the offset goes back, so the bounce arrives as scrolling without a
  // finger.
  send(table, "setDragging:"_sel, BOOL(NO));
  send(table, "setContentOffset:"_sel, CGPoint{0, rest});
}

TEST(Overscroll, TheFourthDragPastTheThresholdRevealsTheHiddenGroup) {
  Ref<> pane = openPane("BrightmantlePreferenceController");
  const NSUInteger shown = rows(pane);
  ASSERT_GT(shown, 0u);

  drag(pane, 65); // exactly at the limit: not counted
  EXPECT_EQ(overscrollCount(pane), 0);
  for (int counted = 1; counted <= 3; ++counted) {
    drag(pane, 66);
    EXPECT_EQ(overscrollCount(pane), counted) << "a drag counts once, however long it stays";
  }
  EXPECT_EQ(rows(pane), shown) << "three drags reveal nothing";
  drag(pane, 80, [&] { EXPECT_GT(rows(pane), shown) << "revealed during the fourth drag"; });
  const NSUInteger revealed = rows(pane);
  drag(pane, 80);
  EXPECT_EQ(rows(pane), revealed) << "the hidden rows come once";
  send(pane.get(), "reloadSpecifiers"_sel);
  EXPECT_EQ(rows(pane), revealed) << "the rows loaded again keep the revealed group";
  bool hasMobilizer = false;
  id list = send<id>(pane.get(), "specifiers"_sel);
  for (NSUInteger i = 0; i < revealed; ++i)
    hasMobilizer =
        hasMobilizer || utf8(send<id>(send<id>(list, "objectAtIndex:"_sel, i),
                                      "propertyForKey:"_sel, nsstring("key"))) == "Mobilizer";
  EXPECT_TRUE(hasMobilizer);

  // A new pane starts hidden.
  Ref<> again = openPane("BrightmantlePreferenceController");
  EXPECT_EQ(overscrollCount(again), 0);
  EXPECT_EQ(rows(again), shown);
}

TEST(Overscroll, ContentShorterThanTheListCountsEveryDrag) {
  Ref<> pane = openPane("BrightmantlePreferenceController");
  id table = send<id>(pane.get(), "table"_sel);
  send(table, "setContentSize:"_sel, CGSize{320, 100}); // the limit lies below the resting offset
  // The drags are written out because drag would aim below 0 here: in a list 480 high, say, the
  // end is 100 - 480 = -380, and 66 past it is -314. Offset 0 is already beyond the limit of -315,
  // so it counts while dragging, and the same offset after the release must add nothing.
  for (int counted = 1; counted <= 2; ++counted) {
    send(table, "setDragging:"_sel, BOOL(YES));
    send(table, "setContentOffset:"_sel, CGPoint{0, 0});
    send(table, "setDragging:"_sel, BOOL(NO));
    send(table, "setContentOffset:"_sel, CGPoint{0, 0});
    EXPECT_EQ(overscrollCount(pane), counted);
  }
}

// A pane that goes stops observing its list and lets go of what it held: the list, which may
// outlive it, no longer tells it of scrolls, and the hidden group and the list are released.
TEST(Overscroll, APaneThatGoesLeavesItsListUnobservedAndReleased) {
  Ref<> pane = openPane("BrightmantlePreferenceController");
  ASSERT_GT(rows(pane), 0u);
  Ref<> table = Ref<>::retain(send<id>(pane.get(), "table"_sel));
  ASSERT_NE(send<void *>(table.get(), "observationInfo"_sel), nullptr);
  Ivar hiddenIvar = class_getInstanceVariable(object_getClass(pane.get()), "secretSpecifiers");
  Ref<> hidden = Ref<>::retain(object_getIvar(pane.get(), hiddenIvar));
  ASSERT_NE(hidden.get(), nil);
  const NSUInteger hiddenHeld = bm::test::retainCount(hidden.get());
  const NSUInteger tableHeld = bm::test::retainCount(table.get());

  pane.reset();
  EXPECT_EQ(send<void *>(table.get(), "observationInfo"_sel), nullptr)
      << "the list still has an observer: the pane's, gone";
  EXPECT_EQ(bm::test::retainCount(hidden.get()), hiddenHeld - 1) << "the hidden group is kept";
  EXPECT_EQ(bm::test::retainCount(table.get()), tableHeld - 1) << "the list is kept";
  // Scrolls of the list now reach nobody.
  send(table.get(), "setDragging:"_sel, BOOL(YES));
  send(table.get(), "setContentOffset:"_sel, CGPoint{0, endOf(table.get()) + 80});
}

// What loadSpecifiersFromPlistName:target: gave last, and a reference to it that outlives the
// pane's.
id lastLoaded;
Ref<> heldLoad;
IMP platformLoad;
id rememberLoad(id self, SEL _cmd, id name, id target) {
  lastLoaded = callIMP<id>(platformLoad, self, _cmd, name, target);
  heldLoad = Ref<>::retain(lastLoaded);
  return lastLoaded;
}

TEST(Filtering, RowsThatPassAreUsedAsLoadedAndOthersDropped) {
  Method load = class_getInstanceMethod(objc_getClass("PSListController"),
                                        "loadSpecifiersFromPlistName:target:"_sel);
  platformLoad = method_setImplementation(load, reinterpret_cast<IMP>(rememberLoad));

  // Every row of the copied-URL pane passes from iOS 6 on.
  Ref<> urls = openPane("URLCopyFeatureDetailPreferenceViewController");
  EXPECT_EQ(send<id>(urls.get(), "specifiers"_sel), lastLoaded) << "used as loaded, no copy";
  EXPECT_EQ(rows(urls), 8u);

  // Safari's survival is an option before iOS 7 only.
  Ref<> others = openPane("OthersDetailPreferenceViewController");
  const bool before7 = kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_7_0;
  EXPECT_EQ(rows(others), before7 ? 2u : 0u);
  EXPECT_EQ(send<id>(others.get(), "specifiers"_sel) == lastLoaded, before7);
  method_setImplementation(load, platformLoad);
  heldLoad.reset();
}

// The rows as loaded are let go of with the pane, whether it shows them as loaded or a filtered
// copy of them (the Others pane from iOS 7 on).
TEST(Filtering, TheLoadedRowsGoWithThePane) {
  Method load = class_getInstanceMethod(objc_getClass("PSListController"),
                                        "loadSpecifiersFromPlistName:target:"_sel);
  platformLoad = method_setImplementation(load, reinterpret_cast<IMP>(rememberLoad));
  for (const char *cls :
       {"URLCopyFeatureDetailPreferenceViewController", "OthersDetailPreferenceViewController"}) {
    SCOPED_TRACE(cls);
    {
      AutoreleasePool pool;
      Ref<> pane = openPane(cls);
      rows(pane);
    }
    ASSERT_NE(heldLoad.get(), nil);
    EXPECT_EQ(bm::test::retainCount(heldLoad.get()), 1u) << "only this test holds them";
    heldLoad.reset();
  }
  method_setImplementation(load, platformLoad);
}

// No link leads to an empty pane: the root pane links to "Others" exactly where it has rows.
TEST(Filtering, TheOthersLinkShowsWhereItsPaneHasRows) {
  Ref<> root = openPane("BrightmantlePreferenceController");
  id list = send<id>(root.get(), "specifiers"_sel);
  // Each comparison adds 0 or 1, so a second link to the same pane would show as 2.
  int links = 0;
  for (NSUInteger i = 0; i < send<NSUInteger>(list, "count"_sel); ++i)
    links += utf8(send<id>(send<id>(list, "objectAtIndex:"_sel, i), "propertyForKey:"_sel,
                           nsstring("detail"))) == "OthersDetailPreferenceViewController";
  const NSUInteger othersRows = rows(openPane("OthersDetailPreferenceViewController"));
  EXPECT_EQ(links, othersRows > 0 ? 1 : 0) << othersRows << " rows on the Others pane";
  EXPECT_EQ(othersRows > 0,
            kCFCoreFoundationVersionNumber < kCFCoreFoundationVersionNumber_iOS_7_0);
}

TEST(Filtering, AMissingOrBrokenSpecifierFileGivesAnEmptyPane) {
  const std::string file = bm::platform::devicePath(
      "/Library/PreferenceBundles/BrightmantleSettings.bundle/Others.plist");
  const std::string kept = file + ".kept";
  std::filesystem::rename(file, kept);
  EXPECT_EQ(rows(openPane("OthersDetailPreferenceViewController")), 0u);
  // The file exists this time, but its XML breaks off inside the first item.
  bm::test::writeFile(file, "<plist><dict><key>items</key><array><dict>");
  EXPECT_EQ(rows(openPane("OthersDetailPreferenceViewController")), 0u);
  // Renaming replaces the broken file with the one set aside.
  std::filesystem::rename(kept, file);
}

// Gives the first row with this key, or nil. The row is not retained for the caller, so the pane
// has to outlive its use.
id rowWithKey(id pane, const char *key) {
  id list = send<id>(pane, "specifiers"_sel);
  const NSUInteger count = send<NSUInteger>(list, "count"_sel);
  for (NSUInteger i = 0; i < count; ++i) {
    id row = send<id>(list, "objectAtIndex:"_sel, i);
    if (utf8(send<id>(row, "propertyForKey:"_sel, nsstring("key"))) == key)
      return row;
  }
  return nil;
}

TEST(Storing, AValueGoesToThePreferencesFileAndEveryOtherKeyStays) {
  bm::test::writePreferences("{'Openable': False, 'BMEnable-com.example.radio': True}");
  Ref<> pane = openPane("BrightmantlePreferenceController");
  id sleepTime = rowWithKey(pane.get(), "PreventSleepTime");
  ASSERT_NE(sleepTime, nil);
  // The number given is 5, yet the file must hold 10 for this key, as the check below expects: the
  // row's value is not stored as it is given.
  send(pane.get(), "setPreferenceValue:specifier:"_sel,
       send<id>("NSNumber"_cls, "numberWithInt:"_sel, 5), sleepTime);
  id radio = rowWithKey(pane.get(), "BMEnable-com.example.radio");
  ASSERT_NE(radio, nil) << "a switch for each installed application";
  EXPECT_EQ(utf8(send<id>(radio, "propertyForKey:"_sel, nsstring("label"))), "Radio");
  send(pane.get(), "setPreferenceValue:specifier:"_sel,
       send<id>("NSNumber"_cls, "numberWithBool:"_sel, BOOL(NO)), radio);

  // Read back by an independent reader.
  const int status =
      bm::test::runPython("import plistlib, sys\n"
                          "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                          "assert p == {'Openable': False, 'BMEnable-com.example.radio': False,"
                          " 'PreventSleepTime': 10}, p\n",
                          {bm::test::preferencesFile()});
  // The script compares the whole dictionary, so a lost or an added key fails its assert and gives
  // a status other than 0. Openable, which no row here touched, must still be False.
  EXPECT_EQ(status, 0);
  bm::test::removePreferences();
}

} // namespace
