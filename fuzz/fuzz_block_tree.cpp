// The block tree loader over arbitrary files, and the saver over every tree it
// accepts. Input: the MDF file. The file is read through the read-ahead buffer
// the binding puts over every source, of varying size, and inputs of even size
// come from a source that returns short counts.
//
// Invariants: a tree that loads saves; the saved image loads again and saves
// to the same bytes (the writer is deterministic, keeps the order of every
// chain, and the loader keeps everything the writer writes).

#include <vector>

#include "fuzz_support.h"
#include "velquin/cMdfBlock.h"

namespace {

// A tree may place blocks far beyond its file (lengths are the file's word);
// such a save is not followed further.
constexpr size_t kSaveLimit = size_t{64} << 20;

struct TreeRef {
  carc_cMdfBlock handle{};
  TreeRef() = default;
  TreeRef(const TreeRef&) = delete;
  TreeRef& operator=(const TreeRef&) = delete;
  ~TreeRef() { carc_cMdfBlock_drop(&handle); }
};

// False when the save failed although it stayed within the limit.
bool save(const carc_cMdfBlock& root, std::vector<uint8_t>* image, bool* beyond_limit) {
  fuzz::SparseStream out(kSaveLimit);
  cMdfBlockSaveContext context;
  context.stream = out.stream();
  const bool saved = cMdfBlock_save(root.get, &context, nullptr) == 1 && !context.failed;
  *image = out.bytes();
  *beyond_limit = context.nextOffset > kSaveLimit;
  return saved || *beyond_limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::BufferedInput input(data, size);
  if (!input.stream()) return 0;

  // Data blocks read their payload from the stream they were loaded from, so
  // every stream outlives the tree loaded from it (declared before the tree).
  fuzz::StreamPtr reloadSource;
  TreeRef tree;
  tree.handle = cMdfBlock_loadTree(input.stream());
  if (!tree.handle.get) return 0;

  std::vector<uint8_t> images[2];
  for (int round = 0; round < 2; ++round) {
    bool beyond_limit = false;
    if (!save(tree.handle, &images[round], &beyond_limit))
      fuzz::fail("a loaded tree does not save");
    if (beyond_limit) return 0;
    if (round == 1) break;
    carc_cMdfBlock_drop(&tree.handle);
    reloadSource = fuzz::memoryStream(images[round].data(), images[round].size());
    tree.handle = cMdfBlock_loadTree(reloadSource.get());
    if (!tree.handle.get) fuzz::fail("a saved tree does not load");
  }
  if (images[1] != images[0]) fuzz::fail("the saved image changes over a round trip");
  return 0;
}
