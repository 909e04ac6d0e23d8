// Bytes the stream layer copies to open a file and to walk every message of
// it in time order, as a multiple of the file's size: a read-ahead that
// refills its whole window on every seek shows here as copies far beyond the
// file. One line per file; bench_open.py prints them beside its timings.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "velquin/cIO.h"
#include "velquin/cMdfSource.h"

namespace {

bool measure(const char* path, uint64_t* opened, uint64_t* walked) {
  const uint64_t before = cIO_bytesReadOnThisThread();
  cMdfSource source;
  if (!source.open(cIO_file_open(path, cIO_file_modeRead), true)) return false;
  *opened = cIO_bytesReadOnThisThread() - before;
  {
    const cMdfSource::Merge merge = source.merge(~uint32_t{0}, cMdfMessageMerge_sortOutOfOrder);
    if (!merge) return false;
    cMdfRecord_type type;
    while (cMdfMessageMerge_next(merge.get(), &type) != nullptr) {
    }
  }
  *walked = cIO_bytesReadOnThisThread() - before - *opened;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  std::printf("%-12s %12s %9s %12s %9s  %s\n", "size", "open copied", "open/size", "walk copied",
              "walk/size", "file");
  for (int i = 1; i < argc; ++i) {
    struct stat status;
    if (stat(argv[i], &status) != 0 || status.st_size <= 0) {
      std::printf("%-12s %s: no such file\n", "-", argv[i]);
      continue;
    }
    const double size = static_cast<double>(status.st_size);
    uint64_t opened = 0, walked = 0;
    if (!measure(argv[i], &opened, &walked)) {
      std::printf("%-12lld %s: does not open\n", static_cast<long long>(status.st_size), argv[i]);
      continue;
    }
    std::printf("%-12lld %12llu %9.2f %12llu %9.2f  %s\n", static_cast<long long>(status.st_size),
                static_cast<unsigned long long>(opened), static_cast<double>(opened) / size,
                static_cast<unsigned long long>(walked), static_cast<double>(walked) / size,
                argv[i]);
  }
  return 0;
}
