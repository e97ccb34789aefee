// The wait graph of data threads: before a request running on data thread A
// blocks in a Synchronize or Call on data thread B, it marks in A's node
// that A waits on B, then follows the marks from B (B's running request
// waits on C, C's on ...); when they lead back to A within kMaxCycle nodes,
// and each of them still reads as it did, the send is not made and raises
// ESyncFailure (soWaitCycle) naming the threads of the cycle and the texts
// of the requests they run. A chain longer than kMaxCycle counts as no
// cycle: the send waits as it would without the graph.
//
// A mark is set only by its node's own data thread, before it sends, and
// cleared before the wait ends, by whoever ends it: the completion of the
// request (TWaitingOps::Complete, on the thread that runs or discards it),
// its withdrawal (TSyncRecList::Withdraw, under the withdraw lock, once it
// is decided), or its sender on a way out where nothing was sent. So a mark
// that is set says that its thread's running request waits, or is about to
// send and wait, on the thread it names.
//
// Memory order. A mark is set by a sequentially consistent store, and read
// by sequentially consistent loads; it is cleared by a release store.
//  - At least one send of every cycle raises: each sender of the cycle
//    stores its mark, then loads the others' (Dekker's pattern: a
//    seq_cst store, then seq_cst loads). Take the sender whose store is
//    the last of the cycle's in the single total order of seq_cst
//    operations: its loads come after every other store of the cycle
//    there, so each reads that store or a later one; and no mark of the
//    cycle is cleared (each of those threads waits on the next, and a wait
//    of a cycle ends only by a deadline, a stop or a discard, which break
//    the cycle anyway), so it reads the whole cycle, twice, and raises.
//    Several senders of one cycle may raise.
//  - No raise without a cycle: the follower reads each mark of the chain
//    once, and then again; each mark carries its node's count of waits, so
//    a mark read the same twice was not cleared in between (a node's count
//    wraps after 2^32 waits of its own, far beyond the microseconds between
//    two reads; so a thread that left one wait and began another on the
//    same target, ABA, reads differently). A false cycle would need a wait
//    of the chain to have ended before another one of it began: then the
//    end (the clear, a release, sequenced before the release of the
//    waiter) happens before that other mark's store, which the follower's
//    first reading loaded (an acquire), and so before its second reading of
//    the ended mark, which then reads the clear or a later value: no
//    raise. So the marks read twice alike all held at one moment.
//
// Lifetime. Nodes are never freed: a data thread takes one from the
// process's table when it is made and gives it back when it is freed, for
// the next data thread to reuse (its count of waits goes on). So following
// a mark to a node whose data thread is being freed, or is gone, reads live
// memory. A node's Owner (the data thread, for its name) is read only
// under the node's lock, which the freeing takes to clear it before the
// thread object goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtl/Spin.h"
#include "rtl/SyncObjs.h"
#include "rtl/ThreadAnnotations.h"

namespace toolkit {

class TElegantThread;

namespace detail {

// A data thread's node in the wait graph. Mark is an atomic anyone may read;
// Seq is its data thread's own; the rest is guarded by Lock.
struct alignas(rtl::kCacheLine) TWaitNode {
  static constexpr std::size_t kTextCapacity = 120;

  // 0, or the node waited on (its Index + 1) in the high half and Seq in
  // the low half. Set by the node's data thread only; cleared by whoever
  // ends the wait (see above). On a line of its own: the thread that
  // completes the wait writes it, and followers read it.
  std::atomic<std::uint64_t> Mark{0};

  // The data thread's own, but for what Lock guards.
  alignas(rtl::kCacheLine) std::uint32_t Index = 0;  // its place in the table; set once, before any thread sees it
  std::uint32_t Seq = 0;                             // the data thread's count of waits, never 0 in a mark
  rtl::TSpinLock Lock;
  TElegantThread* Owner RTL_GUARDED_BY(Lock) = nullptr;  // the data thread, while it holds the node
  std::uint64_t TextMark RTL_GUARDED_BY(Lock) = 0;       // the mark Text goes with
  std::size_t TextLength RTL_GUARDED_BY(Lock) = 0;
  bool TextCut RTL_GUARDED_BY(Lock) = false;
  char Text[kTextCapacity] RTL_GUARDED_BY(Lock){};  // the running request's text, its first TextLength bytes

  TWaitNode* NextFree = nullptr;  // on the table's free list; guarded by the table's lock
};

// The longest cycle found: a chain of more data threads than this counts as
// no cycle.
inline constexpr std::size_t kMaxCycle = 16;

// The node of the data thread running on the calling thread, or null on
// any other thread. Written by TWaitScope only.
extern thread_local constinit TWaitNode* tCurrentWaitNode;

// Makes ANode the calling thread's node for a scope: a data thread's loop.
class TWaitScope {
 public:
  explicit TWaitScope(TWaitNode& ANode) noexcept { tCurrentWaitNode = &ANode; }
  ~TWaitScope() { tCurrentWaitNode = nullptr; }
  TWaitScope(const TWaitScope&) = delete;
  TWaitScope& operator=(const TWaitScope&) = delete;
};

// A node for AOwner, from the table: a spare one or a new one. Any thread.
// Throws: std::bad_alloc; std::length_error when 2^22 data threads live at
// once.
TWaitNode& AcquireWaitNode(TElegantThread& AOwner);
// Gives ANode back, once its data thread's loop has ended and no request
// waits on it. The thread that frees the data thread.
void ReleaseWaitNode(TWaitNode& ANode) noexcept;

// Marks that the request running on ASelf's thread (whose text is
// ARunning) waits on ATarget, then follows the marks from ATarget. Returns
// an empty string when they do not come back to ASelf, the mark left set;
// otherwise clears the mark and returns the cycle in words: each thread
// (its name, or "data thread #N") with the text of the request it runs.
// ASelf's data thread only. Throws: std::bad_alloc (the mark cleared).
std::string MarkAndFollow(TWaitNode& ASelf, const TWaitNode& ATarget, std::string_view ARunning);
// Clears ASelf's mark, on a way out of a send before it was sent (a refusal,
// a raise). ASelf's thread.
inline void Unmark(TWaitNode& ASelf) noexcept {
  if (ASelf.Mark.load(std::memory_order_relaxed) != 0) ASelf.Mark.store(0, std::memory_order_release);
}

}  // namespace detail
}  // namespace toolkit
