// The wait graph of data threads: before a request running on data thread A
// blocks in a Synchronize or Call on data thread B, it marks in A's node
// that A waits on B, then follows the marks from B (B's running request
// waits on C, C's on ...); when they lead back to A within kMaxCycle nodes,
// and each of them still reads as it did, the send is not made and raises
// ESyncFailure (soWaitCycle) naming the threads of the cycle and the texts
// of the requests they run. A chain longer than kMaxCycle counts as no
// cycle: the send waits as it would without the graph.
//
// A mark is set only by its node's own data thread, before it sends, with
// the node pointing to the sender's completion signal; the sender clears
// both, under the node's lock, on its way out of the send, whichever way
// it ends; a withdrawal (TSyncRecList::Withdraw) clears the mark as it
// decides. Nothing of it touches the path of the request itself: the data
// thread that completes the request writes nothing more than before.
//
// Following: the marks are read once without locks, from the target on;
// when they lead back, every node of the chain is locked (in the order of
// their indexes, so two followers never wait on each other), and each is
// read again: the same mark, and its sender's signal not yet set, means
// that its wait still goes on, and, as its sender cannot leave the send
// while its node is locked, went on since the first reading.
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
//  - No raise without a cycle: each mark carries its node's count of
//    waits, so a mark read the same twice belongs to one wait (a node's
//    count wraps after 2^32 waits of its own, far beyond the microseconds
//    between two readings; so a thread that left one wait and began
//    another on the same target, ABA, reads differently). Read again under
//    the locks, a mark the same and its signal not set say that this wait
//    went on from the first reading to the second: a signal, once set,
//    stays set (its acquire load sees the completion's release or nothing
//    of it), a withdrawal clears the mark, and a new wait needs the sender
//    to leave the send first, which the lock holds off. Every wait of the
//    chain then went on at the moment the last lock was taken, after every
//    first reading and before every second one: a cycle.
//
// Lifetime. Nodes are never freed: a data thread takes one from the
// process's table when it is made and gives it back when it is freed, for
// the next data thread to reuse (its count of waits goes on). So following
// a mark to a node whose data thread is being freed, or is gone, reads live
// memory. A node's Owner (the data thread, for its name) is read only
// under the node's lock, which the freeing takes to clear it before the
// thread object goes; likewise its Signal, in the sender's frame, which
// the sender clears under the lock before it leaves the send.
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
  // The signal of the send that Mark belongs to, while its sender is in it.
  const rtl::TEvent* Signal RTL_GUARDED_BY(Lock) = nullptr;
  std::uint64_t TextMark RTL_GUARDED_BY(Lock) = 0;  // the mark Text goes with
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
// ARunning) waits on ATarget, in the send whose completion sets ASignal,
// then follows the marks from ATarget. Returns an empty string when they
// do not come back to ASelf, the mark left set (EndWait clears it);
// otherwise clears the mark and returns the cycle in words: each thread
// (its name, or "data thread #N") with the text of the request it runs.
// ASelf's data thread only. Throws: std::bad_alloc (the mark cleared).
std::string MarkAndFollow(TWaitNode& ASelf, const TWaitNode& ATarget, std::string_view ARunning,
                          const rtl::TEvent& ASignal);
// Clears ASelf's mark and its signal: the sender's way out of the send,
// after which no follower reads its signal. ASelf's thread.
void EndWait(TWaitNode& ASelf) noexcept;

}  // namespace detail
}  // namespace toolkit
