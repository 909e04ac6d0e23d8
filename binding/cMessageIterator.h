#ifndef VELQUIN_BINDING_CMESSAGEITERATOR_H
#define VELQUIN_BINDING_CMESSAGEITERATOR_H

// What MdfFile.get_iterator returns: the file's messages in time order,
// decoded one per step by the core's merge. It holds its MdfFile, so the
// file stays open as long as the iterator lives.

#include <memory>

#include "CXX/Extensions.hxx"
#include "velquin/cMdfMessageMerge.h"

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

  // Declared before the merge, so the merge is closed first.
  Py::Object m_owner;
  cMdfWrapper* m_file = nullptr;
  std::unique_ptr<cMdfMessageMerge, MergeCloser> m_merge;
};

#endif
