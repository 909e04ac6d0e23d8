// Walks every message of MDF bus logs as the binding does (cMdfSource: the
// file opened through the read-ahead buffer, one walker per data group) and
// prints frames/s and MB/s beside a plain sequential read of the same file,
// with the ratio of their CPU times (the least of five rounds each). It also
// times what get_iterator() pays before its first message: opening the file
// and the time-ordered merge up to its first message, which must see every
// time stamp of every group (a group's last record may be its earliest).
//
//   bench_decode FILE...
//
// Input files come from bench/make_bench_files.py.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "velquin/cIO.h"
#include "velquin/cMdfSource.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of this thread: on a shared machine it says more about the code
// than the wall clock does.
double cpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

struct Walk {
  uint64_t messages = 0;
  uint64_t steps = 0;
  uint64_t checksum = 0;  // keeps the decoded fields alive
  double seconds = 0;
  double cpu = 0;
};

// The file read front to back with read() in 256 KiB pieces: the floor for
// any walk. It calls the system directly, so that the baseline stays the
// same whichever way the core's file stream reads.
struct Read {
  double seconds = 1e30;
  double cpu = 1e30;
};

bool plainRead(const char* path, uint64_t* bytes, Read* read) {
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  const int file = ::open(path, O_RDONLY);
  if (file < 0) return false;
  std::vector<char> buffer(256 * 1024);
  uint64_t total = 0;
  ssize_t got;
  while ((got = ::read(file, buffer.data(), buffer.size())) > 0) total += got;
  ::close(file);
  *bytes = total;
  read->seconds = seconds(start);
  read->cpu = cpuSeconds() - cpuStart;
  return true;
}

bool walkFile(const char* path, Walk* walk) {
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  cMdfSource source;
  if (!source.open(cIO_file_open(path, cIO_file_modeRead), true)) return false;
  for (cMdfBlock_DG_t* group : source.dataGroups()) {
    const cMdfSource::Walker walker = cMdfSource::walker(group);
    for (auto it = cMdfBusMsgContainer_begin(walker.get()); it.message;
         cMdfBusMsgContainer_next(&it)) {
      ++walk->steps;
      if (it.type == cMdfRecord_type_CAN_DataFrame) {
        ++walk->messages;
        walk->checksum +=
            it.message->can.id + it.message->can.dataLength + it.message->can.dataBytes[0];
      }
    }
  }
  source.close();
  walk->seconds = seconds(start);
  walk->cpu = cpuSeconds() - cpuStart;
  return true;
}

// Seconds from opening the file to holding the first message of the merge in
// time order, as get_iterator() serves it.
bool firstMessage(const char* path, double* elapsed) {
  const auto start = Clock::now();
  cMdfSource source;
  if (!source.open(cIO_file_open(path, cIO_file_modeRead), true)) return false;
  {
    const cMdfSource::Merge merge = source.merge(~uint32_t{0}, cMdfMessageMerge_sortOutOfOrder);
    if (!merge) return false;
    cMdfRecord_type type;
    if (cMdfMessageMerge_next(merge.get(), &type) == nullptr) return false;
    *elapsed = seconds(start);
  }
  source.close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  std::printf("%-28s %9s %8s %8s %11s %9s %9s %12s %9s %9s\n", "file", "frames", "wall ms",
              "cpu ms", "cpu fr/s", "walk MB/s", "read MB/s", "read cpu ms", "walk/read",
              "first ms");
  for (int i = 1; i < argc; ++i) {
    uint64_t bytes = 0;
    Read fastest;
    Walk best;
    double first = 1e30;
    best.seconds = 1e30;
    best.cpu = 1e30;
    for (int round = 0; round < 5; ++round) {
      Read read;
      if (!plainRead(argv[i], &bytes, &read)) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[i]);
        return 1;
      }
      fastest.seconds = std::min(fastest.seconds, read.seconds);
      fastest.cpu = std::min(fastest.cpu, read.cpu);
      Walk walk;
      if (!walkFile(argv[i], &walk)) {
        std::fprintf(stderr, "%s: does not open\n", argv[i]);
        return 1;
      }
      // The least CPU time: the machine may be shared, and waiting for a
      // core says nothing about the code.
      if (walk.cpu < best.cpu) best = walk;
      double elapsed = 0;
      if (!firstMessage(argv[i], &elapsed)) {
        std::fprintf(stderr, "%s: gives no first message\n", argv[i]);
        return 1;
      }
      first = std::min(first, elapsed);
    }
    const std::string name = std::string(argv[i]).substr(std::string(argv[i]).rfind('/') + 1);
    const double mb = bytes / 1e6;
    std::printf("%-28s %9llu %8.1f %8.1f %11.3e %9.1f %9.1f %12.2f %8.1fx %9.2f  (checksum %llu)\n",
                name.c_str(), static_cast<unsigned long long>(best.messages), best.seconds * 1e3,
                best.cpu * 1e3, best.messages / best.cpu, mb / best.cpu, mb / fastest.cpu,
                fastest.cpu * 1e3, best.cpu / fastest.cpu, first * 1e3,
                static_cast<unsigned long long>(best.checksum));
  }
  return 0;
}
