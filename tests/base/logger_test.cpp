#include "base/logger.h"

#include <gtest/gtest.h>

#include <regex>

namespace korvo::log {
namespace {

TEST(LoggerTest, LineFormatAndQuoting) {
  const std::string line = Logger::format(
      Time::now(), Level::kWarn, "agent enrollment unavailable",
      {{"endpoint", "http://127.0.0.1:8080"},
       {"err", Error("enroll status 409: conflict")},
       {"retry_in", std::chrono::milliseconds(1500)},
       {"empty", ""},
       {"eq", "a=b"},
       {"quote", "say \"hi\""},
       {"tab", "a\tb"},
       {"count", 42},
       {"path", "C:\\dir<&>"}});
  const std::regex head(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN )");
  EXPECT_TRUE(std::regex_search(line, head)) << line;
  const std::string rest = line.substr(line.find(" level="));
  EXPECT_EQ(rest,
            " level=WARN msg=\"agent enrollment unavailable\" endpoint=http://127.0.0.1:8080 "
            "err=\"enroll status 409: conflict\" retry_in=1.5s empty=\"\" eq=\"a=b\" "
            "quote=\"say \\\"hi\\\"\" tab=\"a\\tb\" count=42 path=C:\\dir<&>");
}

TEST(LoggerTest, DropsRecordsBelowInfo) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view l) { lines.emplace_back(l); });
  logger.log(Level::kDebug, "hidden");
  logger.info("agent enrolled", {{"node_id", "n-1"}});
  logger.error("agent stopped", {{"err", Error("boom")}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"agent enrolled\" node_id=n-1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=\"agent stopped\" err=boom\n"), std::string::npos);
}

}  // namespace
}  // namespace korvo::log
