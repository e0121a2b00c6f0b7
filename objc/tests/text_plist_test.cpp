#include "objc/bridge.h"
#include "objc/text_plist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// What GNUstep's parser makes of bytes: the depth of its containers (0 for a leaf), or -1 for
// nil. The bytes are followed by NULs, as readPropertyList gives them.
int parsedDepth(const std::string &bytes) {
  AutoreleasePool pool;
  std::string padded = bytes + std::string(16, '\0');
  id data = send<id>("NSData"_cls, "dataWithBytes:length:"_sel,
                     static_cast<const void *>(padded.data()), NSUInteger{bytes.size()});
  id plist = nullptr;
  try {
    plist = send<id>("NSPropertyListSerialization"_cls,
                     "propertyListWithData:options:format:error:"_sel, data, NSUInteger{0},
                     static_cast<void *>(nullptr), static_cast<void *>(nullptr));
  } catch (...) {
  }
  if (!plist)
    return -1;
  struct Depth {
    static int of(id object) {
      id children = isKindOf(object, "NSDictionary"_cls) ? send<id>(object, "allValues"_sel)
                    : isKindOf(object, "NSArray"_cls)    ? object
                                                         : nullptr;
      if (!children)
        return 0;
      int deepest = 0;
      for (NSUInteger i = 0; i < send<NSUInteger>(children, "count"_sel); ++i)
        deepest = std::max(deepest, of(send<id>(children, "objectAtIndex:"_sel, i)));
      return 1 + deepest;
    }
  };
  return Depth::of(plist);
}

std::string repeated(const std::string &text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += text;
  return out;
}

constexpr unsigned kBound = 4;
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// plist, then arrays inside it: elements levels deep in all.
std::string xmlArrays(int levels, const std::string &inside = "") {
  return kDeclaration + "<plist version=\"1.0\">" + repeated("<array>", levels - 1) + inside +
         repeated("</array>", levels - 1) + "</plist>\n";
}
std::string xmlIn(const std::string &body) {
  return kDeclaration + "<plist version=\"1.0\">" + body + "</plist>\n";
}

struct Case {
  const char *name;
  bool xml;          // which scanner
  std::string bytes; //
  bool bounded;      // what the scanner answers, at a bound of kBound levels
  int depth;         // what GNUstep's parser makes of the bytes (-1: nil)
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class TextPropertyList : public testing::TestWithParam<Case> {};

TEST_P(TextPropertyList, MeasuresNestingAsGNUstepParsesIt) {
  const Case &c = GetParam();
  const auto *bytes = reinterpret_cast<const uint8_t *>(c.bytes.data());
  const bool bounded = c.xml ? isBoundedXMLPropertyList(bytes, c.bytes.size(), kBound)
                             : isBoundedOldStylePropertyList(bytes, c.bytes.size(), kBound);
  EXPECT_EQ(bounded, c.bounded);
  // What passes is what GNUstep's parser reads as it always did; what is refused never reaches
  // it, so its result is only shown for the cases that pass.
  if (c.bounded)
    EXPECT_EQ(parsedDepth(c.bytes), c.depth);
}

const Case kCases[] = {
    // XML: every element is a level, the plist element among them.
    {"xml_arrays_at_the_bound", true, xmlArrays(4), true, 3},
    {"xml_arrays_one_over", true, xmlArrays(5), false, 0},
    {"xml_dicts_at_the_bound", true,
     xmlIn("<dict><key>a</key><dict><key>b</key><true/></dict></dict>"), true, 2},
    {"xml_dicts_one_over", true,
     xmlIn("<dict><key>a</key><dict><key>b</key><dict><key>c</key><true/></dict></dict></dict>"),
     false, 0},
    // GNUstep makes an array of an element inside a string, so elements count wherever they are.
    {"xml_element_inside_a_string", true,
     xmlIn("<array><string>x<array><string>in</string></array></string></array>"), false, 0},
    {"xml_markup_in_text_comments_cdata_and_instructions", true,
     kDeclaration + "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                    "<!-- <array><array><array><array> --><?pi (((( ?>"
                    "<plist version=\">\"><array><array>"
                    "<string>&lt;array&gt;&lt;array&gt; &#60;array&#x3e; (((( \" '</string>"
                    "<![CDATA[<array><array><array><array>]]></array></array></plist>\n",
     true, 2},
    {"xml_markup_inside_an_instruction", true, kDeclaration + "<?pi <array> ?>" + xmlArrays(2),
     false, 0},
    {"xml_self_closed_elements", true, xmlArrays(4, "<array/><dict/><true/>"), true, 4},
    {"xml_internal_subset", true,
     kDeclaration + "<!DOCTYPE plist [<!ENTITY e \"<array></array>\">]>" + xmlArrays(2, "&e;"),
     false, 0},
    {"xml_unknown_entity", true, xmlArrays(2, "<string>&e;</string>"), false, 0},
    {"xml_end_tag_that_closes_nothing_open", true, xmlIn("<array></dict><array></array></array>"),
     false, 0},
    {"xml_end_tag_of_another_element", true, xmlIn("<array><string>a</array></string>"), false, 0},
    {"xml_less_than_in_text", true, xmlArrays(2, "<string>a < b</string>"), false, 0},
    {"xml_truncated_in_an_element", true, xmlArrays(3).substr(0, xmlArrays(3).size() - 20), false,
     0},
    {"xml_truncated_in_a_comment", true, kDeclaration + "<plist><!-- <array>", false, 0},
    {"xml_truncated_in_a_tag", true, kDeclaration + "<plist><array attr=\">", false, 0},
    {"xml_empty", true, "", false, 0},
    {"xml_declaration_alone", true, kDeclaration, false, 0},
    // The old-style form: each "(" and "{" a level.
    {"text_arrays_at_the_bound", false, "((((a))))", true, 4},
    {"text_arrays_one_over", false, "(((((a)))))", false, 0},
    {"text_dicts_at_the_bound", false, "{a={b={c={d=e;};};};}", true, 4},
    {"text_dicts_one_over", false, "{a={b={c={d={e=f;};};};};}", false, 0},
    {"text_brackets_in_quoted_strings", false,
     "{\"(((\" = \"{{{{\\\"((((\"; b = (\"\\\\\", \"\\101(((\", \"\\U00e9((((\");}", true, 2},
    // "//" inside an unquoted string is text, as GNUstep reads it: the line goes on.
    {"text_slashes_inside_an_unquoted_string", false, "(a//b, ((((c)))))", false, 0},
    {"text_brackets_in_comments", false, "( // ((((((\n a /* ((((( */, (b) ) // (", true, 2},
    {"text_data_values", false, "{a = <0fbd 77>; b = <*I5>; c = (<*BY>);}", true, 2},
    {"text_data_that_is_not_hex", false, "(<0f(((((>)", false, 0},
    {"text_closing_what_is_not_open", false, "(a))", false, 0},
    {"text_closing_with_the_other_bracket", false, "{a=(b};}", false, 0},
    {"text_byte_that_starts_no_value", false, "(a, [b])", false, 0},
    {"text_truncated_in_a_string", false, "((\"ab((((((", true, -1},
    {"text_empty", false, "", true, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, TextPropertyList, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
