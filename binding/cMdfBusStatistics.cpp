// MdfFile._bus_statistics and MdfFile._file_state: the core's statistics of
// one file (cBusStatistics.h) and its finalized and sorted state, as plain
// lists and dicts; velquin/_statistics.py makes the tables.

#include <cstring>
#include <string>
#include <vector>

#include "cMdfWrapper.h"
#include "messageFilterArgs.h"
#include "pyDeferredError.h"
#include "pyGilRelease.h"
#include "pyMethodSupport.h"
#include "velquin/cBusStatistics.h"
#include "velquin/cMdfFileState.h"

namespace {

// Options have no defaults on this side: a key that is left out raises a KeyError naming it.
Py::Object item(const Py::Dict& options, const char* key) {
  if (!options.hasKey(key)) throw Py::KeyError(std::string("bus statistics option ") + key);
  return options.getItem(key);
}

// -1 is both a valid number and the API's error value, so only a set Python error makes it a
// failure. An int beyond 64 bits raises here instead of being cut.
long long integerOf(const Py::Object& value) {
  const long long number = PyLong_AsLongLong(value.ptr());
  if (number == -1 && PyErr_Occurred()) throw Py::Exception();
  return number;
}

// Takes ints as well as floats; -1.0 is ambiguous in the same way as in integerOf.
double realOf(const Py::Object& value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw Py::Exception();
  return number;
}

cBusBitRates ratesOf(const Py::Object& triple) {
  const Py::Sequence rates(triple);
  if (rates.length() != 3) throw Py::ValueError("bit rates are (arbitration, data, lin)");
  return cBusBitRates{realOf(rates[0]), realOf(rates[1]), realOf(rates[2])};
}

// Reads the options that configure the statistics object. "kinds" and "threads" come in the same
// dict but steer the pass over the file, so the _bus_statistics entry reads them itself.
cBusStatisticsOptions statisticsOptionsOf(const Py::Dict& options) {
  cBusStatisticsOptions result;
  result.rates = ratesOf(item(options, "rates"));
  // Maps a channel number to a triple of the same form as "rates". The key must be present, but
  // the dict may be empty.
  const Py::Dict channelRates(item(options, "channel_rates"));
  for (const Py::Object& channel : channelRates.keys()) {
    result.channelRates[static_cast<uint8_t>(integerOf(channel))] =
        ratesOf(channelRates.getItem(channel));
  }
  result.gapThresholdNs = integerOf(item(options, "gap_threshold_ns"));
  result.gapBusyFactor = realOf(item(options, "gap_busy_factor"));
  result.maxGaps = static_cast<size_t>(integerOf(item(options, "max_gaps")));
  result.maxBins = static_cast<size_t>(integerOf(item(options, "max_bins")));
  result.binWidthNs = integerOf(item(options, "bin_width_ns"));
  return result;
}

// Makes one Python int per element, unlike packedOf; the elements must be unsigned integers.
// PyLong_FromUnsignedLongLong returns a new reference, which the Object takes over (true).
template <typename Array>
Py::List listOf(const Array& values) {
  Py::List list;
  for (const auto& value : values)
    list.append(Py::Object(PyLong_FromUnsignedLongLong(value), true));
  return list;
}

// The values packed in native byte order: Python reads them with
// numpy.frombuffer or memoryview.cast, whichever it has, without an object
// per value.
template <typename Value, typename Rows, typename Get>
Py::Object packedOf(const Rows& rows, Get get) {
  // A null source leaves the content uninitialised; the loop below then fills it exactly, one
  // Value per row. Three rows of uint32_t make 12 bytes, written at offsets 0, 4 and 8.
  PyObject* bytes =
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows.size() * sizeof(Value)));
  if (!bytes) throw Py::Exception();
  char* out = PyBytes_AS_STRING(bytes);
  for (const auto& row : rows) {
    // Converts the field to Value, so the template argument alone fixes the item width the reader
    // has to use.
    const Value value = get(row);
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
  }
  return Py::Object(bytes, true);
}

template <typename Value>
Py::Object packedOf(const std::vector<Value>& values) {
  return packedOf<Value>(values, [](Value value) { return value; });
}

// int64_t is long on some platforms and long long on others; the casts here and in unsignedOf pick
// the same Py::Long constructor on both.
Py::Long signedOf(int64_t value) { return Py::Long(static_cast<long long>(value)); }
Py::Long unsignedOf(uint64_t value) { return Py::Long(static_cast<unsigned long long>(value)); }

Py::Dict channelRowOf(const cBusChannelStatistics& row) {
  Py::Dict out;
  out["channel"] = unsignedOf(row.channel);
  out["kind"] = unsignedOf(row.kind);
  out["frames"] = unsignedOf(row.frames);
  out["first_ns"] = signedOf(row.firstNs);
  out["last_ns"] = signedOf(row.lastNs);
  out["busy_s"] = Py::Float(row.busySeconds);
  out["frames_by_dlc"] = listOf(row.framesByDlc);
  out["frames_by_length"] = listOf(row.framesByLength);
  out["errors_by_type"] = listOf(row.errorsByType);
  // The item type of these packed columns follows the element type of the vectors in the core's
  // struct: changing it there changes how Python must read the bytes.
  out["bin_frames"] = packedOf(row.bins.frames);
  out["bin_busy_s"] = packedOf(row.bins.busySeconds);
  Py::List errorBins;
  for (const std::vector<uint64_t>& bins : row.errorBins) errorBins.append(packedOf(bins));
  out["bin_errors_by_type"] = errorBins;
  return out;
}

// One packed column per field, named as velquin/_statistics.py reads them.
Py::Dict identifierColumnsOf(const std::vector<cBusIdentifierStatistics>& rows) {
  using Row = cBusIdentifierStatistics;
  // Each column walks the rows in the same order, so index i means the same identifier in all of
  // them. Two rows give 8 bytes of "id" and 16 of "frames"; no rows give empty bytes objects. A
  // type changed here must change in the reader too, as the bytes do not state their width.
  Py::Dict out;
  out["channel"] = packedOf<uint8_t>(rows, [](const Row& row) { return row.channel; });
  out["kind"] = packedOf<uint8_t>(rows, [](const Row& row) { return row.kind; });
  out["extended"] = packedOf<bool>(rows, [](const Row& row) { return row.extended; });
  out["id"] = packedOf<uint32_t>(rows, [](const Row& row) { return row.id; });
  out["frames"] = packedOf<uint64_t>(rows, [](const Row& row) { return row.frames; });
  out["first_ns"] = packedOf<int64_t>(rows, [](const Row& row) { return row.firstNs; });
  out["last_ns"] = packedOf<int64_t>(rows, [](const Row& row) { return row.lastNs; });
  out["dlcs"] = packedOf<uint16_t>(rows, [](const Row& row) { return row.dlcsSeen; });
  // A packed column holds one scalar per row, so the two 64-bit words go out as two columns, index
  // 0 as the low one.
  out["lengths_low"] = packedOf<uint64_t>(rows, [](const Row& row) { return row.lengthsSeen[0]; });
  out["lengths_high"] = packedOf<uint64_t>(rows, [](const Row& row) { return row.lengthsSeen[1]; });
  out["median_gap_ns"] = packedOf<double>(rows, [](const Row& row) { return row.medianGapNs; });
  out["min_gap_ns"] = packedOf<int64_t>(rows, [](const Row& row) { return row.minGapNs; });
  out["max_gap_ns"] = packedOf<int64_t>(rows, [](const Row& row) { return row.maxGapNs; });
  out["gap_deviation_ns"] =
      packedOf<double>(rows, [](const Row& row) { return row.gapDeviationNs; });
  out["longest_gap_start_ns"] =
      packedOf<int64_t>(rows, [](const Row& row) { return row.longestGapStartNs; });
  return out;
}

// Needs the interpreter lock, so it runs after the core has finished. Channels become one dict per
// row, identifiers one dict of packed columns, and gaps one tuple each.
Py::Dict resultOf(const cBusStatisticsResult& result) {
  Py::Dict out;
  Py::List channels;
  for (const cBusChannelStatistics& row : result.channels) channels.append(channelRowOf(row));
  Py::List gaps;
  for (const cBusGap& gap : result.gaps) {
    // Read by position: channel, whether it is LIN, start, end.
    gaps.append(Py::TupleN(unsignedOf(gap.channel), Py::Boolean(gap.lin), signedOf(gap.startNs),
                           signedOf(gap.endNs)));
  }
  out["channels"] = channels;
  out["identifiers"] = identifierColumnsOf(result.identifiers);
  out["gaps"] = gaps;
  out["gaps_not_kept"] = unsignedOf(result.gapsNotKept);
  out["frames_without_time"] = unsignedOf(result.framesWithoutTime);
  out["bin_origin_ns"] = signedOf(result.binOriginNs);
  out["bin_width_ns"] = signedOf(result.binWidthNs);
  out["bin_count"] = unsignedOf(result.binCount);
  return out;
}

}  // namespace

// Both entries are lambdas without captures, as only those convert to a plain PyCFunction; written
// inside a member function, they have the class's own access rights. Their bodies run in guarded,
// since a C++ exception must not unwind into the interpreter's C code.
void cMdfWrapper::registerStatisticsMethods() {
  // args: the options (velquin/_statistics.py) and the filter as
  // velquin/_filters.py normalizes it (or None).
  const auto busStatistics = [](PyObject* self, PyObject* arguments) -> PyObject* {
    return pyMethodSupport::guarded([&] {
      cMdfWrapper& wrapper = pyMethodSupport::objectOf<cMdfWrapper>(self);
      const Py::Tuple args(arguments);
      if (args.length() != 2) throw Py::TypeError("_bus_statistics expects options and a filter");
      const Py::Dict options(args[0]);
      // Options and filter are converted before the file is claimed, so a bad argument raises
      // without touching it.
      cBusStatistics statistics(statisticsOptionsOf(options));
      const uint32_t kinds = static_cast<uint32_t>(integerOf(item(options, "kinds")));
      const bool threads = PyObject_IsTrue(item(options, "threads").ptr()) == 1;
      // The core gets a pointer from this object, which therefore has to live until the pass is
      // over.
      const MessageFilterArgs filter(args[1]);
      // Claimed before the interpreter lock may be released, because other Python threads can then
      // run and call into the same file.
      const ExclusiveUse use(wrapper);
      CoreCallScope scope;
      bool complete;
      cBusStatisticsResult result;
      {
        // Reads that need the interpreter need this thread, which holds it.
        const bool withoutPython = wrapper.readsWithoutPython();
        const GilRelease released(withoutPython);
        // Threads are requested only if reading needs no Python. For a file read through a Python
        // object, withoutPython is false, so the last argument is false even when the caller
        // passed threads=True.
        complete = cBusStatistics_addFile(&statistics, wrapper.file(), wrapper.startTimeNs(), kinds,
                                          filter.filter(), withoutPython && threads);
        // Also runs after an incomplete pass; the result is then dropped by the checks below.
        result = statistics.finish();
      }
      // Comes before the check of complete: an exception from a Python file object reaches the
      // core only as a failed read, and the caller should see that exception rather than a general
      // MemoryError.
      scope.raiseParked();
      if (!complete) throw Py::MemoryError("Could not gather the bus statistics");
      return Py::Object(resultOf(result));
    });
  };
  add_method("_bus_statistics", static_cast<PyCFunction>(busStatistics), METH_VARARGS,
             "The bus statistics of the file as plain lists (see velquin/_statistics.py)");

  // Follows the same order as _bus_statistics: claim the file, release the lock if reads allow it,
  // raise a parked error, then build Python objects. METH_NOARGS passes null as the second
  // argument, so it stays unnamed.
  const auto fileState = [](PyObject* self, PyObject*) -> PyObject* {
    return pyMethodSupport::guarded([&] {
      cMdfWrapper& wrapper = pyMethodSupport::objectOf<cMdfWrapper>(self);
      const ExclusiveUse use(wrapper);
      CoreCallScope scope;
      cMdfFileState state;
      bool known;
      {
        const GilRelease released(wrapper.readsWithoutPython());
        known = cMdfFileState_of(wrapper.file(), &state);
      }
      scope.raiseParked();
      // On failure the state is not looked at, and the caller gets an exception instead of a dict.
      if (!known) throw Py::RuntimeError("Could not read the file's identification");
      Py::Dict out;
      out["finalized"] = Py::Boolean(state.finalized);
      out["unfinished_identifier"] = Py::Boolean(state.unfinishedIdentifier);
      out["finalization_flags"] = unsignedOf(state.finalizationFlags);
      out["custom_finalization_flags"] = unsignedOf(state.customFinalizationFlags);
      out["data_groups"] = unsignedOf(state.dataGroups);
      out["unsorted_data_groups"] = unsignedOf(state.unsortedDataGroups);
      return Py::Object(out);
    });
  };
  add_method("_file_state", static_cast<PyCFunction>(fileState), METH_NOARGS,
             "Whether the file is finalized and how many data groups are unsorted");
}
