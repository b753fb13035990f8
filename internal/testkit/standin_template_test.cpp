#include "internal/testkit/standin_template.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "internal/testkit/env.h"
#include "internal/testkit/files.h"
#include "internal/testkit/temp_dir.h"

namespace pelmora::testkit::standin {
namespace {

TEST(StandInTemplateTest, SubstitutesRunTimeValues) {
  TempDir tmp;
  WriteText(tmp.Sub("mcp.json"), "{\"mcpServers\":{\"pelmora\":{\"url\":\"http://x/mcp\"}}}\n");
  ScopedEnv token("STANDIN_TEMPLATE_TOKEN", "tok-1");
  TemplateValues v;
  v.args = {"-p", "--session-id", "S1", "--mcp-config", tmp.Sub("mcp.json"), "--image=/a b.png",
            "-"};
  v.input = "prompt \"text\"\n";
  const struct {
    std::string tmpl;
    std::string want;
  } cases[] = {
      {"plain {\"a\":1} text", "plain {\"a\":1} text"},
      {"${arg:0}|${arg:2}|${arg:-1}|${arg:-7}|${arg:7}|${arg:-8}|", "-p|S1|-|-p|||"},
      {"${after:--session-id}", "S1"},
      {"${after:--image}", "/a b.png"},
      {"[${after:--missing}][${after:-}]", "[][]"},
      {"${env:STANDIN_TEMPLATE_TOKEN}/${env:STANDIN_TEMPLATE_UNSET}", "tok-1/"},
      {"${file:" + tmp.Sub("mcp.json") + "}",
       "{\"mcpServers\":{\"pelmora\":{\"url\":\"http://x/mcp\"}}}\n"},
      {"[${file:" + tmp.Sub("missing") + "}]", "[]"},
      {"${json:${file:${after:--mcp-config}}}",
       R"("{\"mcpServers\":{\"pelmora\":{\"url\":\"http://x/mcp\"}}}\n")"},
      {"${stdin}", "prompt \"text\"\n"},
      {"${json:a{b}c <&> 탭\t}", "\"a{b}c <&> 탭\\t\""},
      {"$$${arg:0}$x $ {arg:0} $$$$", "$-p$x $ {arg:0} $$"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.tmpl, v), c.want) << c.tmpl;
}

TEST(StandInTemplateTest, InputLineValuesOnlyInAnswersToInputLines) {
  TemplateValues v;
  v.line = R"({"id":7,"method":"model/list"})";
  v.id = "7";
  v.method = "model/list";
  EXPECT_EQ(Expand(R"({"id":${id},"result":${json:${method}},"echo":${json:${line}}})", v),
            R"({"id":7,"result":"model/list","echo":"{\"id\":7,\"method\":\"model/list\"}"})");
  EXPECT_NO_THROW(CheckTemplate("${id}", true));
  EXPECT_THROW(CheckTemplate("${id}", false), std::runtime_error);
  EXPECT_THROW(Expand("${method}", TemplateValues{}), std::runtime_error);
}

TEST(StandInTemplateTest, RefusesTemplatesThatAreNotWellFormed) {
  for (std::string bad : {"${nope}", "${arg}", "${arg:x}", "${arg:1x}", "${stdin:x}", "${env:A",
                          "${json:{}", "${after:${arg:0}", "${Arg:0}"}) {
    EXPECT_THROW(CheckTemplate(bad, true), std::runtime_error) << bad;
    EXPECT_THROW(Expand(bad, TemplateValues{}), std::runtime_error) << bad;
  }
  try {
    CheckTemplate("x ${nope} y", false);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "template \"x ${nope} y\": unknown substitution ${nope}");
  }
}

}  // namespace
}  // namespace pelmora::testkit::standin
