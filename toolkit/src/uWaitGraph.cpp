#include "uWaitGraph.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "rtl/CheckPoints.h"
#include "rtl/SyncObjs.h"
#include "toolkit/uElegantThread.h"

namespace toolkit::detail {

thread_local constinit TWaitNode* tCurrentWaitNode = nullptr;

namespace {

// The process's nodes, in segments that are never freed: a node's index
// finds it (a mark names the node waited on by its index) whatever became
// of its data thread.
class TWaitTable {
 public:
  static constexpr std::uint32_t kSegmentNodes = 256;
  static constexpr std::uint32_t kMaxSegments = 16384;

  static TWaitTable& Get() {
    // Never destroyed: a data thread may be freed while the program ends.
    static TWaitTable* const Instance = new TWaitTable;
    return *Instance;
  }

  // The node of index AIndex, which a mark named: its segment was
  // published before the index could reach any mark.
  [[nodiscard]] TWaitNode& At(std::uint32_t AIndex) const noexcept {
    return FSegments[AIndex / kSegmentNodes].load(std::memory_order_acquire)[AIndex % kSegmentNodes];
  }

  TWaitNode& Acquire() {
    const rtl::TLockGuard Lock(FLock);
    if (FFree == nullptr) Grow();
    TWaitNode* const Node = FFree;
    FFree = Node->NextFree;
    Node->NextFree = nullptr;
    return *Node;
  }

  void Release(TWaitNode& ANode) noexcept {
    const rtl::TLockGuard Lock(FLock);
    ANode.NextFree = FFree;
    FFree = &ANode;
  }

 private:
  void Grow() RTL_REQUIRES(FLock) {
    if (FUsedSegments == kMaxSegments)
      throw std::length_error("TElegantThread: more data threads at once than the wait graph holds");
    auto Segment = std::make_unique<TWaitNode[]>(kSegmentNodes);
    const std::uint32_t First = FUsedSegments * kSegmentNodes;
    for (std::uint32_t I = kSegmentNodes; I-- > 0;) {
      Segment[I].Index = First + I;
      Segment[I].NextFree = FFree;
      FFree = &Segment[I];
    }
    FSegments[FUsedSegments].store(Segment.release(), std::memory_order_release);
    ++FUsedSegments;
  }

  rtl::TLock FLock;
  TWaitNode* FFree RTL_GUARDED_BY(FLock) = nullptr;
  std::uint32_t FUsedSegments RTL_GUARDED_BY(FLock) = 0;
  std::array<std::atomic<TWaitNode*>, kMaxSegments> FSegments{};
};

constexpr std::uint64_t MarkOf(const TWaitNode& ATarget, std::uint32_t ASeq) noexcept {
  return (std::uint64_t{ATarget.Index} + 1) << 32 | ASeq;
}

constexpr std::uint32_t TargetOf(std::uint64_t AMark) noexcept {
  return static_cast<std::uint32_t>(AMark >> 32) - 1;
}

// The chain's locks are a set known only at run time, held by TChainLock:
// clang's lock analysis cannot follow them, so the functions below, which
// run under them, are left out of it.

// One thread of a cycle, in words: its name and its running request's
// text, which the node holds while its mark is AMark. Under its lock.
void Describe(const TWaitNode& ANode, std::uint64_t AMark, std::string& AOut) RTL_NO_THREAD_SAFETY_ANALYSIS {
  const std::string Name = ANode.Owner != nullptr ? ANode.Owner->Name() : std::string();
  if (Name.empty())
    AOut.append("data thread #").append(std::to_string(ANode.Index));
  else
    AOut.append("\"").append(Name).append("\"");
  if (ANode.TextMark == AMark)
    AOut.append(" (running \"").append(ANode.Text, ANode.TextLength).append(ANode.TextCut ? "...\")" : "\")");
  else
    AOut.append(" (running a request it could not name)");
}

// Whether ANode's wait of mark AMark goes on: the same mark, its signal not
// set. Under its lock.
bool StillWaits(const TWaitNode& ANode, std::uint64_t AMark) noexcept RTL_NO_THREAD_SAFETY_ANALYSIS {
  return ANode.Mark.load(std::memory_order_seq_cst) == AMark && ANode.Signal != nullptr &&
         ANode.Signal->WaitFor(0) != rtl::TWaitResult::wrSignaled;
}

// Clears ASelf's mark and signal. Under its lock.
void ClearOwn(TWaitNode& ASelf) noexcept RTL_NO_THREAD_SAFETY_ANALYSIS {
  ASelf.Mark.store(0, std::memory_order_release);
  ASelf.Signal = nullptr;
}

// Locks the nodes of a chain, in the order of their indexes, for a scope.
// The nodes of a chain that came back to its first are all different.
class TChainLock {
 public:
  TChainLock(TWaitNode* const* ANodes, std::size_t ALength) noexcept RTL_NO_THREAD_SAFETY_ANALYSIS : FLength(ALength) {
    std::copy(ANodes, ANodes + ALength, FNodes.begin());
    std::sort(FNodes.begin(), FNodes.begin() + static_cast<std::ptrdiff_t>(ALength),
              [](const TWaitNode* A, const TWaitNode* B) { return A->Index < B->Index; });
    for (std::size_t I = 0; I < FLength; ++I) FNodes[I]->Lock.Enter();
  }
  ~TChainLock() RTL_NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t I = FLength; I-- > 0;) FNodes[I]->Lock.Exit();
  }
  TChainLock(const TChainLock&) = delete;
  TChainLock& operator=(const TChainLock&) = delete;

 private:
  std::array<TWaitNode*, kMaxCycle> FNodes{};
  std::size_t FLength;
};

}  // namespace

TWaitNode& AcquireWaitNode(TElegantThread& AOwner) {
  TWaitNode& Node = TWaitTable::Get().Acquire();
  const rtl::TScopedLock<rtl::TSpinLock> Lock(Node.Lock);
  Node.Owner = &AOwner;
  Node.TextMark = 0;
  return Node;
}

void ReleaseWaitNode(TWaitNode& ANode) noexcept {
  {
    const rtl::TScopedLock<rtl::TSpinLock> Lock(ANode.Lock);
    ANode.Owner = nullptr;
    ANode.TextMark = 0;
  }
  TWaitTable::Get().Release(ANode);
}

std::string MarkAndFollow(TWaitNode& ASelf, const TWaitNode& ATarget, std::string_view ARunning,
                          const rtl::TEvent& ASignal) {
  if (++ASelf.Seq == 0) ASelf.Seq = 1;
  const std::uint64_t Mine = MarkOf(ATarget, ASelf.Seq);
  {
    // The text and the signal first, for a follower that finds the mark.
    const rtl::TScopedLock<rtl::TSpinLock> Lock(ASelf.Lock);
    ASelf.TextCut = ARunning.size() > TWaitNode::kTextCapacity;
    ASelf.TextLength = std::min(ARunning.size(), TWaitNode::kTextCapacity);
    if (ASelf.TextLength != 0) std::memcpy(ASelf.Text, ARunning.data(), ASelf.TextLength);
    ASelf.TextMark = Mine;
    ASelf.Signal = &ASignal;
  }
  ASelf.Mark.store(Mine, std::memory_order_seq_cst);

  // The chain from the target: Nodes[I] read Marks[I], which names
  // Nodes[I + 1]; the first is this thread's own.
  const TWaitTable& Table = TWaitTable::Get();
  std::array<TWaitNode*, kMaxCycle> Nodes{};
  std::array<std::uint64_t, kMaxCycle> Marks{};
  Nodes[0] = &ASelf;
  Marks[0] = Mine;
  std::size_t Length = 1;
  std::uint32_t Next = ATarget.Index;
  for (;;) {
    if (Next == ASelf.Index) break;      // back here: a cycle, if the chain still holds
    if (Length == kMaxCycle) return {};  // beyond the bound: no cycle
    TWaitNode& Node = Table.At(Next);
    // A node met again: the chain changed while it was read (a thread left
    // one wait and began another), or loops away from here. The last
    // sender of a cycle to mark reads it whole, each node once, so this
    // one counts as none; and its nodes could not be locked twice.
    if (std::find(Nodes.begin() + 1, Nodes.begin() + static_cast<std::ptrdiff_t>(Length), &Node) !=
        Nodes.begin() + static_cast<std::ptrdiff_t>(Length))
      return {};
    const std::uint64_t Mark = Node.Mark.load(std::memory_order_seq_cst);
    RTL_TEST_POINT(tpChainRead);
    if (Mark == 0) return {};  // that thread waits on none
    Nodes[Length] = &Node;
    Marks[Length] = Mark;
    ++Length;
    Next = TargetOf(Mark);
  }
  // Read again, every node locked: its sender cannot leave the send, so a
  // wait found going on now went on since the first reading.
  std::string Cycle;
  {
    const TChainLock Lock(Nodes.data(), Length);
    for (std::size_t I = 1; I < Length; ++I)
      if (!StillWaits(*Nodes[I], Marks[I])) return {};
    ClearOwn(ASelf);  // not sent: this thread waits on nothing (std::bad_alloc below leaves it so too)
    for (std::size_t I = 0; I < Length; ++I) {
      if (I != 0) Cycle.append(", which waits on ");
      Describe(*Nodes[I], Marks[I], Cycle);
    }
    Cycle.append(", which waits on the first");
  }
  return Cycle;
}

void EndWait(TWaitNode& ASelf) noexcept {
  const rtl::TScopedLock<rtl::TSpinLock> Lock(ASelf.Lock);
  ClearOwn(ASelf);
}

}  // namespace toolkit::detail
