#include "cmd/pelmora-app/texts.h"

#include <gtest/gtest.h>

namespace pelmora::cmd {
namespace {

TEST(TextsTest, LooksUpByLanguageWithEnglishFallback) {
  EXPECT_EQ(t("ko", "yes"), "예");
  EXPECT_EQ(t("en", "yes"), "yes");
  EXPECT_EQ(t("fr", "yes"), "yes");
  EXPECT_EQ(t("ko", "noSuchKey"), "");
  EXPECT_EQ(t("en", "noSuchKey", {"x"}), "");
}

TEST(TextsTest, FormatsOnlyWhenValuesAreGiven) {
  EXPECT_EQ(t("en", "pairOpen"), "Connect this computer in your browser. Code: %s");
  EXPECT_EQ(t("ko", "pairOpen", {"AB12"}), "브라우저에서 이 컴퓨터를 연결해 주세요. 코드: AB12");
  EXPECT_EQ(t("en", "trayOnlineAs", {"a@b.c"}), "Connected · a@b.c");
}

TEST(TextsTest, ValuesAreNeverReadAsAFormat) {
  EXPECT_EQ(t("en", "statusVersion", {"%s%n%d"}), "Version: %s%n%d");
  EXPECT_EQ(t("en", "statusVersion", {}), "Version: %!s(MISSING)");
}

}  // namespace
}  // namespace pelmora::cmd
