#ifndef VELQUIN_BINDING_CMESSAGEITERATOR_H
#define VELQUIN_BINDING_CMESSAGEITERATOR_H

// What MdfFile.get_iterator returns: the file's messages in time order,
// decoded one per step by the core's merge. It holds its MdfFile, so the
// file stays open as long as the iterator lives.

#include <memory>
#include <vector>

#include "CXX/Extensions.hxx"
#include "velquin/cMdfSource.h"

class cMdfWrapper;

class cMessageIterator : public Py::PythonClass<cMessageIterator> {
 public:
  cMessageIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwds);

  static void init_type();

  // A new iterator over the merge, which it owns; owner is the MdfFile
  // whose file the merge reads.
  static Py::Object create(const Py::Object& owner, cMdfWrapper& file, cMdfMessageMerge* merge);

  Py::Object iter() override;
  PyObject* iternext() override;

 private:
  struct MergeCloser {
    void operator()(cMdfMessageMerge* merge) const { cMdfMessageMerge_dtor(merge); }
  };

  // Set while a thread refills the batch (always under the interpreter lock).
  struct Refilling {
    explicit Refilling(bool* flag) : m_flag(flag) { *m_flag = true; }
    ~Refilling() { *m_flag = false; }
    Refilling(const Refilling&) = delete;
    Refilling& operator=(const Refilling&) = delete;
    bool* m_flag;
  };

  // Decoded ahead in batches, each with one pass without the interpreter
  // lock; the copies own their payloads.
  static constexpr size_t kBatchSize = 256;

  // Declared before the merge, so the merge is closed first.
  Py::Object m_owner;
  cMdfWrapper* m_file = nullptr;
  uint64_t m_startTimeNs = 0;
  std::unique_ptr<cMdfMessageMerge, MergeCloser> m_merge;
  std::vector<cBusMsg_s> m_batch = std::vector<cBusMsg_s>(kBatchSize);
  size_t m_batchCount = 0;
  size_t m_batchNext = 0;
  bool m_refilling = false;
};

#endif
