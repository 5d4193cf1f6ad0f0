/*
 * Checks the fixed version node: its key, its type, that it refuses JSON updates, its JSON output
 * with Version, Branch, Commit and BuildNr in that order, and the short form that joins the
 * version and build number with a dash.
 */
#include <gtest/gtest.h>

#include <string>

#include "OV5versionInfo.h"
#include "jsJson.h"

namespace {

TEST(VersionInfo, FixedValuesInOrderAndTheShortForm) {
    OV5versionInfo info;
    EXPECT_STREQ(info.GetKey(), "VersionInfo");
    EXPECT_EQ(info.GetTypeName(), _jsTYPE_OV5versionInfo);
    EXPECT_TRUE(info.GetNoUpdateFromJson());
    jsStringBuffer buffer(128);
    info.GetJson(buffer, 0, false, false, kMaskConfig, -1);
    EXPECT_EQ(buffer.ToString(),
              R"("VersionInfo":{"Version":"5.0.0","Branch":"HEAD","Commit":"58ee39b","BuildNr":"4432"})");
    EXPECT_EQ(info.GetVersionInfoString(), "5.0.0-4432");
}

}  // namespace
