// The core's bus statistics pass over a file beside the batch producer alone
// (the floor any reader of the file's batches pays), and the statistics over
// batches already made (what the pass itself costs). Best of five rounds.
//
//   bench_statistics_core FILE...
//
// Input files come from bench/make_bench_files.py.

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "velquin/cBusStatistics.h"
#include "velquin/cIO.h"
#include "velquin/cMdfBatch.h"
#include "velquin/cMdfSource.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Work>
double bestOf(int rounds, Work work) {
  // Far above any real round, so the first round always replaces it.
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    work();
    best = std::min(best, secondsSince(start));
  }
  return best;
}

// Every producer made in this file gets this batch size, so the producer timings and the batches
// counted later are cut alike.
constexpr size_t batchRows = 65536;

// Times each stage over one source, opened before any clock starts, so no figure includes opening
// the file. The source stays in scope until the end because the producers and the statistics work
// through its file pointer. Returns false only when the file does not open.
bool benchFile(const char* path) {
  cMdfSource source;
  if (!source.open(cIO_file_open(path, cIO_file_modeRead), true)) return false;
  cMdf* file = source.file();
  const uint64_t start = source.startTimeNs();
  size_t rows = 0;
  const double producing = bestOf(5, [&] {
    cMdfBatchProducer producer(file, start, cMdfBatch_everyKind, batchRows);
    // The work runs once per round, so the count starts again each time; otherwise five rounds
    // would report five times the frames.
    rows = 0;
    while (producer.next()) rows += producer.take()->rows;
  });
  // The same walk without take(): each batch stays with the producer, so the gap to the figure
  // before shows what handing batches over costs.
  const double reusing = bestOf(5, [&] {
    cMdfBatchProducer producer(file, start, cMdfBatch_everyKind, batchRows);
    while (producer.next()) {
    }
  });
  // Each round builds its own statistics object, so no round adds to the totals of another, and
  // finish() counts towards the time.
  const auto gatherWith = [&](bool threads) {
    return bestOf(5, [&] {
      cBusStatistics statistics;
      cBusStatistics_addFile(&statistics, file, start, cMdfBatch_everyKind, nullptr, threads);
      statistics.finish();
    });
  };
  const double gatheringAlone = gatherWith(false);
  const double gathering = gatherWith(true);
  // Made once and outside the clock, so the rounds below time the statistics alone. All batches of
  // the file are held in memory together until the function returns.
  std::vector<std::unique_ptr<cMdfBatch>> batches;
  {
    cMdfBatchProducer producer(file, start, cMdfBatch_everyKind, batchRows);
    while (producer.next()) batches.push_back(producer.take());
  }
  const double counting = bestOf(5, [&] {
    cBusStatistics statistics;
    for (const auto& batch : batches) statistics.add(batch->view());
    statistics.finish();
  });
  // Runs the pass over the same batches for one part only. Each part pays for its own loop and
  // finish(), so the two figures need not add up to the full pass.
  const auto countingPart = [&](cBusStatistics::Part part) {
    return bestOf(5, [&] {
      cBusStatistics statistics;
      for (const auto& batch : batches) statistics.add(batch->view(), part);
      statistics.finish();
    });
  };
  const double traffic = countingPart(cBusStatistics::traffic);
  const double identifiers = countingPart(cBusStatistics::identifiers);
  std::printf("%s: %zu frames\n", path, rows);
  std::printf("  batch producer alone        %8.2f ms\n", producing * 1e3);
  std::printf("  batch producer, one batch   %8.2f ms\n", reusing * 1e3);
  std::printf("  statistics, one thread      %8.2f ms  %5.2fx the producer\n", gatheringAlone * 1e3,
              gatheringAlone / producing);
  std::printf("  statistics on threads       %8.2f ms  %5.2fx the producer\n", gathering * 1e3,
              gathering / producing);
  // Seconds to nanoseconds, spread over the frames: 0.004 s for 1,000,000 frames gives 4 ns. A
  // file without frames divides by 1 instead of 0.
  std::printf("  statistics of made batches  %8.2f ms  %5.2f ns a frame\n", counting * 1e3,
              counting * 1e9 / static_cast<double>(rows ? rows : 1));
  std::printf("    of which the traffic       %8.2f ms\n", traffic * 1e3);
  std::printf("    of which the identifiers   %8.2f ms\n", identifiers * 1e3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  // A file that does not open is reported and the rest still run; the exit code then is 1.
  int failed = 0;
  for (int i = 1; i < argc; ++i) {
    if (!benchFile(argv[i])) {
      std::fprintf(stderr, "%s: does not open\n", argv[i]);
      failed = 1;
    }
  }
  return failed;
}
