// What opening a file copies, against its size, for the files of other tools
// whose block trees are spread widest (a CANalyzer log of 192 groups, a
// Vector bus log, an ETAS file), read where they lie (mapped) and through the
// read-ahead buffer (a stream that lends no bytes, as a pipe or a Python
// file object).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "velquin/cIO.h"
#include "velquin/cMdfSource.h"

namespace {

std::string corpusFile(const std::string& name) {
  const char* configured = std::getenv("VELQUIN_CORPUS_DIR");
  for (const std::string& folder : {configured ? std::string(configured) : std::string(),
                                    std::string(VELQUIN_SOURCE_DIR) + "/../shared/corpus/files",
                                    std::string("/work/shared/corpus/files")}) {
    struct stat status;
    if (!folder.empty() && stat((folder + "/" + name).c_str(), &status) == 0) {
      return folder + "/" + name;
    }
  }
  return {};
}

// Stands for a stream that copies from storage of its own (a pipe, a Python
// file object): reads the mapped file without lending its bytes, and its one
// copy is counted once, as the mapped file's own read.
struct Opaque {
  cIO_s io;
  cIO_s* inner;
};

cIO_s* innerOf(cIO_s* s) { return reinterpret_cast<Opaque*>(s)->inner; }
int64_t opaqueRead(cIO_s* s, void* buffer, uint64_t length) {
  return innerOf(s)->vtable->read(innerOf(s), buffer, length);
}
int64_t opaqueTell(const cIO_s* s) { return cIO_tell(reinterpret_cast<const Opaque*>(s)->inner); }
int64_t opaqueSeek(cIO_s* s, int64_t offset, cIO_seekDirection_t origin) {
  return cIO_seek(innerOf(s), offset, origin);
}
int opaqueClose(cIO_s* s) {
  const int result = cIO_close(innerOf(s));
  delete reinterpret_cast<Opaque*>(s);
  return result;
}
const cIO_vtable_t kOpaqueTable = {opaqueRead, nullptr, opaqueTell, opaqueSeek, opaqueClose};

struct CopyCase {
  const char* name;
  const char* file;
  bool lendsBytes;
};

class OpeningCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(OpeningCopies, StayWithinThreeTimesTheFileSize) {
  const CopyCase& c = GetParam();
  const std::string path = corpusFile(c.file);
  if (path.empty()) GTEST_SKIP() << c.file << " is not in the corpus folder";
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  cIO_s* stream = cIO_file_open(path.c_str(), cIO_file_modeRead);
  ASSERT_NE(stream, nullptr);
  if (!c.lendsBytes) stream = &(new Opaque{{&kOpaqueTable}, stream})->io;
  const uint64_t before = cIO_bytesReadOnThisThread();
  cMdfSource source;
  ASSERT_TRUE(source.open(stream, true)) << source.failure().reason.text;
  const uint64_t copied = cIO_bytesReadOnThisThread() - before;
  EXPECT_GT(copied, 0u);
  EXPECT_LE(copied, 3 * static_cast<uint64_t>(status.st_size));
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, OpeningCopies,
    ::testing::Values(CopyCase{"CanalyzerMapped", "mf4rust_02.MDF", true},
                      CopyCase{"CanalyzerReadAhead", "mf4rust_02.MDF", false},
                      CopyCase{"VectorBusLogMapped", "canfilt_Logging_MDF.mf4", true},
                      CopyCase{"VectorBusLogReadAhead", "canfilt_Logging_MDF.mf4", false},
                      CopyCase{"EtasMapped", "asammdf_ASAP2_Demo_V171.mf4", true},
                      CopyCase{"EtasReadAhead", "asammdf_ASAP2_Demo_V171.mf4", false}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

}  // namespace
