// Nothing is refused silently: every file the reader refuses, whole or cut
// anywhere or with any link bent, leaves a reason that names its cause (not
// only the catch-all of the file open).

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_expectations.h"
#include "stream_helpers.h"
#include "velquin/cMdf.h"
#include "velquin/cReason.h"

namespace {

const char kCatchAll[] = "the block tree could not be loaded";

std::vector<std::string> fixtureFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir(velquin_test::fixtureDir().c_str());
  if (!dir) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mf4") == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

// Empty when the bytes open or are refused with a specific reason.
std::string silentRefusal(const std::vector<unsigned char>& bytes) {
  test_streams::StreamPtr stream = test_streams::memoryWith(bytes);
  cMdf* file = cMdf_open(stream.get());
  if (file) {
    cMdf_close(file);
    return cReason_getCode() == cReasonCode_none ? "" : "opened with a reason left";
  }
  const std::string text = cReason_getText();
  if (cReason_getCode() == cReasonCode_none || text.empty()) return "no reason";
  if (text == kCatchAll) return "only the catch-all reason";
  if (text.find(": could not be read") != std::string::npos) return "unspecific: " + text;
  return "";
}

TEST(ReasonEverywhere, FixturesWholeCutAndWithBentLinks) {
  const std::vector<std::string> names = fixtureFiles();
  ASSERT_FALSE(names.empty()) << "no fixtures in " << velquin_test::fixtureDir();
  for (const std::string& name : names) {
    const std::vector<uint8_t> raw = velquin_test::readFixture(name);
    const std::vector<unsigned char> whole(raw.begin(), raw.end());
    EXPECT_EQ(silentRefusal(whole), "") << name;
    // Every cut inside the first blocks, then coarser.
    for (size_t cut = 0; cut < whole.size(); cut += cut < 512 ? 3 : 61) {
      const std::vector<unsigned char> prefix(whole.begin(), whole.begin() + cut);
      EXPECT_EQ(silentRefusal(prefix), "") << name << " cut at " << cut;
    }
    // Each 8-byte aligned word, pointed at the middle of the file and past its end.
    for (size_t at = 64; at + 8 <= whole.size() && at < 2048; at += 8) {
      for (uint64_t target : {static_cast<uint64_t>(whole.size() / 2 + 3), uint64_t{1} << 40}) {
        std::vector<unsigned char> bent = whole;
        for (int i = 0; i < 8; ++i) bent[at + i] = static_cast<unsigned char>(target >> (8 * i));
        EXPECT_EQ(silentRefusal(bent), "") << name << " word at " << at << " -> " << target;
      }
    }
  }
}

}  // namespace
