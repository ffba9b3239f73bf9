/*
 * Checks that RunMain refuses to run, with status 2 and only the reason on stderr, when the
 * version is the placeholder or fewer than three arguments are given, and that a usable version is
 * stored even then.
 */
#include "agent/entry.h"

#include <gtest/gtest.h>

#include "common/settings.h"

namespace agent {
namespace {

TEST(RunMain, RefusesEarlyWithStatusTwo) {
  struct Case {
    const char* name;
    std::string_view version;
    std::vector<const char*> argv;
    const char* stderr_text;
    const char* stored_version;  // null: nothing stored
  };
  const Case cases[] = {
      {"placeholder version",
       "x.x.x.x",
       {"proxy", "conf.ini", "sock"},
       "PRODUCT_VERSION is not set!\n",
       nullptr},
      {"no arguments", "2.3.4.5", {"proxy"}, "-1\n", "2.3.4.5"},
      {"configuration path only", "2.3.4.6", {"proxy", "conf.ini"}, "-1\n", "2.3.4.6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known prior value lets the last check tell whether RunMain stored a version at all.
    common::SetProxyVersion("before");
    testing::internal::CaptureStderr();
    int status = RunMain(static_cast<int>(c.argv.size()), c.argv.data(), c.version);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    // The reason alone: no log line has been written yet.
    EXPECT_EQ(err, c.stderr_text);
    // With the placeholder version, "before" must survive untouched.
    EXPECT_EQ(common::GetProxyVersion(), c.stored_version ? c.stored_version : "before");
  }
}

}  // namespace
}  // namespace agent
