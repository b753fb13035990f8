#include "internal/installcode/plist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::installcode {
namespace {

// A compact picture of a value: 'text', [a,b], {key:value,...} (keys in order).
std::string show(const plistValue& v) {
  switch (v.kind) {
    case plistValue::Kind::kText:
      return "'" + v.text + "'";
    case plistValue::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list.size(); ++i) out += (i ? "," : "") + show(v.list[i]);
      return out + "]";
    }
    case plistValue::Kind::kDict: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.dict) {
        out += (first ? "" : ",") + k + ":" + show(item);
        first = false;
      }
      return out + "}";
    }
  }
  return "?";
}

std::string inPlist(std::string_view body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" +
         std::string(body) + "</plist>\n";
}

TEST(ParseRootTest, Values) {
  struct Case {
    const char* what;
    std::string xml;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dictionary",
       inPlist("<dict><key>a</key><string>x</string><key>b</key><integer>7</integer></dict>"),
       "{a:'x',b:'7'}"},
      {"list in order", inPlist("<array><string>b</string><true/><string>a</string></array>"),
       "['b','','a']"},
      {"nesting",
       inPlist(
           "<dict><key>l</key><array><dict><key>k</key><string>v</string></dict></array></dict>"),
       "{l:[{k:'v'}]}"},
      {"later value under the same key replaces",
       inPlist("<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>"),
       "{a:'2'}"},
      {"key stays current",
       inPlist("<dict><key>a</key><string>1</string><string>2</string></dict>"), "{a:'2'}"},
      {"value before any key goes under the empty key",
       inPlist("<dict><string>x</string><key>a</key><string>y</string></dict>"), "{:'x',a:'y'}"},
      {"key in a list is a value", inPlist("<array><key>k</key></array>"), "['k']"},
      {"text is not trimmed", inPlist("<string>  two\n lines </string>"), "'  two\n lines '"},
      {"text leaves nested elements out", inPlist("<string>a<b>skip<c>deep</c></b>c</string>"),
       "'ac'"},
      {"key leaves nested elements out",
       inPlist("<dict><key>k<i>x</i>ey</key><string>v</string></dict>"), "{key:'v'}"},
      {"entities, character references and CDATA",
       inPlist("<string>a&amp;b &#xAC00; <![CDATA[<raw>]]></string>"), "'a&b 가 <raw>'"},
      {"comments and white space skipped",
       inPlist("\n<!-- c --><dict>\n\t<!-- d --><key>a</key>\n<string>x</string>\n</dict>"),
       "{a:'x'}"},
      {"namespace prefixes ignored",
       R"(<p:plist xmlns:p="urn:x"><p:dict><p:key>a</p:key><p:string>x</p:string></p:dict></p:plist>)",
       "{a:'x'}"},
      {"attributes ignored",
       inPlist(R"(<dict id="1"><key>a</key><string lang="en">x</string></dict>)"), "{a:'x'}"},
      {"elements before plist skipped",
       "<top><dict><key>no</key></dict><plist><string>yes</string></plist></top>", "'yes'"},
      {"root is the first value only", inPlist("<string>first</string><string>second</string>"),
       "'first'"},
      {"nothing after the root is read",
       R"(<plist><dict><key>a</key><string>x</string></dict></plist> <broken)", "{a:'x'}"},
      {"empty elements",
       inPlist("<dict><key>d</key><dict/><key>l</key><array/><key>s</key><string/></dict>"),
       "{d:{},l:[],s:''}"},
  };
  for (const auto& c : cases) {
    auto v = parseRoot(c.xml);
    ASSERT_TRUE(v) << c.what << ": " << v.error().Text();
    EXPECT_EQ(show(*v), c.want) << c.what;
  }
}

TEST(ParseRootTest, Failures) {
  struct Case {
    const char* what;
    std::string xml;
  };
  const std::vector<Case> cases = {
      {"empty input", ""},
      {"not XML", "hdiutil: info failed - no such file"},
      {"no plist element", "<dict><key>a</key><string>x</string></dict>"},
      {"plist without a value", inPlist("")},
      {"input ends inside the root", "<plist><dict><key>a</key><string>x</string>"},
      {"input ends inside a text", "<plist><dict><key>images</key><string>x"},
      {"mismatched end", inPlist("<dict><key>a</key></array></dict>")},
      {"undefined entity", inPlist("<string>&nope;</string>")},
      {"bad byte in a name", "<plist><di\x01ct></di\x01ct></plist>"},
  };
  for (const auto& c : cases) {
    auto v = parseRoot(c.xml);
    EXPECT_FALSE(v) << c.what << ": " << (v ? show(*v) : "");
  }
}

TEST(ParseRootTest, NestingIsBounded) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += open;
    body += "<string>x</string>";
    for (int i = 0; i < depth; ++i) body += close;
    return inPlist(body);
  };
  // The deepest nesting read: the root and kPlistMaxDepth - 1 levels below it.
  const int most = kPlistMaxDepth - 1;
  auto deep = parseRoot(nested(most, "<array>", "</array>"));
  ASSERT_TRUE(deep) << deep.error().Text();
  const plistValue* v = &*deep;
  for (int i = 0; i < most; ++i) {
    ASSERT_EQ(v->list.size(), 1u) << i;
    v = &v->list[0];
  }
  EXPECT_EQ(show(*v), "'x'");

  // One more level, and nesting deep enough to overflow the stack when the values are freed.
  for (int depth : {most + 1, 200000}) {
    for (auto [open, close] :
         {std::pair{"<array>", "</array>"}, std::pair{"<dict><key>k</key>", "</dict>"}}) {
      auto v = parseRoot(nested(depth, open, close));
      ASSERT_FALSE(v) << depth << " " << open;
      EXPECT_EQ(v.error().Text(),
                fmt::format("plist: nesting deeper than {} levels at line 3", kPlistMaxDepth));
    }
  }
  EXPECT_FALSE(parseImages(nested(200000, "<array>", "</array>")));
}

TEST(ParseImagesTest, Shapes) {
  struct Case {
    const char* what;
    std::string xml;
    std::vector<image> want;
  };
  const std::vector<Case> cases = {
      {"root is a list", inPlist("<array><dict><key>images</key><array/></dict></array>"), {}},
      {"images is no list", inPlist("<dict><key>images</key><dict/></dict>"), {}},
      {"no images member", inPlist("<dict><key>framework</key><string>1</string></dict>"), {}},
      {"entries of every shape",
       inPlist(R"(<dict><key>images</key><array>
         <string>not a dictionary</string>
         <dict><key>image-path</key><array/></dict>
         <dict><key>image-path</key><string>/a.dmg</string><key>system-entities</key><array>
           <dict><key>dev-entry</key><string>/dev/disk4</string></dict>
           <dict><key>mount-point</key><string></string></dict>
           <string>/Volumes/NotADict</string>
           <dict><key>mount-point</key><array/></dict>
           <dict><key>mount-point</key><string>/Volumes/A</string></dict>
           <dict><key>mount-point</key><string>/Volumes/B</string></dict>
         </array></dict>
         <dict><key>system-entities</key><string>none</string></dict>
       </array></dict>)"),
       {{"", {}}, {"", {}}, {"/a.dmg", {"/Volumes/A", "/Volumes/B"}}, {"", {}}}},
  };
  for (const auto& c : cases) {
    auto images = parseImages(c.xml);
    ASSERT_TRUE(images) << c.what << ": " << images.error().Text();
    ASSERT_EQ(images->size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*images)[i].path, c.want[i].path) << c.what << " #" << i;
      EXPECT_EQ((*images)[i].mounts, c.want[i].mounts) << c.what << " #" << i;
    }
  }
  EXPECT_FALSE(parseImages("<plist><dict>"));
}

}  // namespace
}  // namespace pelmora::installcode
