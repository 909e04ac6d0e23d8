#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string fixturePath(const std::string& name) {
  const char* dir = std::getenv("VELQUIN_FIXTURE_DIR");
  return std::string(dir ? dir : "") + "/" + name;
}

std::string expectedValue(const std::string& stem, const std::string& key) {
  std::ifstream in(fixturePath(stem + ".expected"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The C++ suites trust the fixture hand-over (CTest runs the Python writer first and
// passes the directory); a broken hand-over would otherwise look like reader faults.
TEST(FixtureFiles, EveryFileCarriesTheIdentifierItsTruthNames) {
  for (const char* stem :
       {"sorted_can", "sorted_can_fd_sd", "lin", "unsorted_can", "unsorted_can_fd_vlsd"}) {
    SCOPED_TRACE(stem);
    std::ifstream in(fixturePath(std::string(stem) + ".mf4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 64u);
    std::string identifier = expectedValue(stem, "identifier");
    ASSERT_FALSE(identifier.empty());
    EXPECT_EQ(bytes.substr(0, 8), identifier == "MDF" ? "MDF     " : "UnFinMF ");
    EXPECT_EQ(expectedValue(stem, "opens"), "1");
  }
}

}  // namespace
