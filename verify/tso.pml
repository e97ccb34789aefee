/* The worker loop's wake and terminate handshakes on an x86-TSO memory, and
 * (-DRUNNING_TEXT) the data thread's running-text handshake.
 *
 * Every thread's plain stores go into its own FIFO store buffer and reach
 * memory at moments of their own (a flusher process per thread moves the
 * oldest entry to memory whenever it likes). A load reads the newest entry
 * for its word in the thread's own buffer, else memory. A locked
 * instruction (every read-modify-write: compare-exchange, exchange) waits
 * until the thread's buffer is empty and then acts on memory in one step.
 * How the code's operations compile on x86-64:
 *  - ResetEvent: a compare-exchange (locked, whatever its C++ order);
 *  - SetEvent: a load, then an exchange when it was not set (locked);
 *    WakeUp's zero-timeout query before it is a load;
 *  - the slot lock (TQuickMutex): lock is a compare-exchange, unlock an
 *    exchange, both locked;
 *  - the terminated flag (Terminate) and the stop request (StopThread):
 *    release stores, plain stores; Terminated() is a plain load;
 *  - the slot and its write count: plain stores and loads, under the lock.
 * The worker's own stores are all locked, so its buffer stays empty; the
 * sender's and the owner's are where the buffering happens.
 *
 * Threads: the worker loop; a sender making HANDINS hand-ins
 * (ExeProcInThread: lock, write the slot, unlock, wake); an owner that,
 * once the sender is done, frees the thread when all is idle or at any
 * moment (TerminateAndWait: stop, terminate under the slot lock, wake,
 * join).
 *
 * Checked:
 *  - no lost hand-in: when everything is idle, the last slot write has
 *    been read by a run (assertion at quiescence). A hand-in owes a run
 *    from its write on; a run settles that debt only if the slot it read
 *    holds the value the last hand-in wrote, so a run that read an older
 *    value, the newer one still in the sender's buffer, settles nothing;
 *  - no run without a hand-in paying for it (runs <= hand-ins);
 *  - freeing completes: the loop always ends (ltl, weak fairness; a loop
 *    asleep for ever while the owner joins it is an invalid end state).
 *
 * Broken variants, each must give a counterexample:
 *  -DBUG_TERMINATE_OUTSIDE_LOCK  the terminated flag is set without the
 *      slot lock. The owner's store of the flag waits in its buffer while
 *      its wake reads the event still set by the last hand-in; the loop
 *      resets the event and reads the flag clear from memory, twice, and
 *      goes to sleep; the flag reaches memory after, and nobody wakes it.
 *  -DBUG_HANDIN_WITHOUT_LOCK  a hand-in writes the slot without the slot
 *      lock, whose unlock (an exchange) drained the write before the
 *      wake's query. The second hand-in's write waits in the sender's
 *      buffer while its query reads the event still set by the first; the
 *      loop resets the event and its run reads the first value from
 *      memory; the second reaches memory after, and no run reads it.
 *
 * -DRUNNING_TEXT: the data thread's running-text handshake instead, with a
 * withdrawing sender (withdraw.pml has the whole withdraw protocol, under
 * sequential consistency, where the handshake needs no fence). The data
 * thread runs request r, whose text lives until r is completed: FRunning =
 * r before the run; after it EndRunning: FRunning = null, read FInside, and
 * when it is not 0 lock and unlock the withdraw lock; then the completion
 * (the text goes). The sender of a request behind r counts itself inside
 * (FInside += 1, at its claim) at any moment, and withdraws at any moment
 * after: lock the withdraw lock, read FRunning, copy the running request's
 * text if there is one, unlock, FInside -= 1. Each side stores, then loads
 * the other's word (Dekker's handshake), and a load may pass a buffered
 * store. How it compiles on x86-64 (g++ 12):
 *  - FInside += 1 and -= 1: lock add (locked, whatever the C++ order);
 *  - FRunning = r (release) and, where the system has a heavy barrier,
 *    FRunning = null (relaxed): plain stores; the compiler barrier between
 *    it and the read of FInside (relaxed) emits nothing; the withdrawing
 *    sender's heavy barrier (membarrier) makes every other thread pass a
 *    full fence while it waits: here, it returns at a moment when the data
 *    thread's buffer is empty (and its own, as a system call does);
 *  - elsewhere FRunning = null is seq_cst: an exchange (locked), and no
 *    heavy barrier; the seq_cst load of FInside is a plain load;
 *  - the withdraw lock (TSpinLock): lock is an exchange (locked), unlock a
 *    release store (plain).
 * Checked: the sender copies r's text only while r is not completed
 * (assertion at the copy), and both end (ltl). Variants:
 *  (RUNNING_TEXT alone)  the split barrier, as on Linux: passes;
 *  -DSEQ_CST_PAIR        both sides seq_cst, as elsewhere: passes;
 *  -DBUG_NO_BARRIER      a relaxed store and load, no heavy barrier: the
 *      data thread's FRunning = null waits in its buffer while it reads
 *      FInside still 0 and completes r; the sender, counted inside after
 *      that read, reads FRunning = r from memory and copies freed text.
 *
 * Not modelled here: the data thread's idle mark and claim lock (read and
 * written only under the claim lock, whose taking is an exchange), and the
 * record's publish; data_thread.pml checks those under sequential
 * consistency.
 */

#ifndef HANDINS
#define HANDINS 2
#endif

#define B 2                   /* entries per store buffer */
#ifndef RUNNING_TEXT
#define NT 3                  /* threads: worker, sender, owner */
#define W 0
#define S 1
#define O 2

/* Words in memory */
#define EV       0            /* the event: 1 set */
#define TERM     1            /* the terminated flag */
#define SLOTLOCK 2
#define SLOT     3            /* the slot (its write count goes with it) */
#define STOP     4            /* the stop request */
#define NW 5
#else
#define NT 2                  /* threads: data thread, withdrawing sender */
#define D 0
#define S 1

/* Words in memory */
#define RUNNING  0            /* FRunning: 1 while r is running, else 0 */
#define INSIDE   1            /* FInside */
#define WLOCK    2            /* the withdraw lock */
#define NW 3
#endif

byte mem[NW];
byte bufA[NT * B];
byte bufV[NT * B];
byte bufN[NT];

#ifndef RUNNING_TEXT
bit owed;                     /* the last hand-in has not been read by a run */
byte last;                    /* the value the last hand-in wrote to the slot */
byte hand;
byte runs;
bit sendDone;
#else
bit textGone;                 /* r was completed: its text may be gone */
bit sendDone;
#endif
bit ended;

inline Store(t, a, v) {
  d_step { bufN[t] < B -> bufA[t * B + bufN[t]] = a; bufV[t * B + bufN[t]] = v; bufN[t]++ }
}

/* A load: the newest entry for the word in the thread's own buffer, else memory. */
inline Load(t, a, r) {
  d_step {
    r = mem[a];
    if
    :: bufN[t] > 0 && bufA[t * B] == a -> r = bufV[t * B]
    :: else -> skip
    fi;
    if
    :: bufN[t] > 1 && bufA[t * B + 1] == a -> r = bufV[t * B + 1]
    :: else -> skip
    fi
  }
}

proctype Flusher(byte t) {
end_flush:
  do
  :: d_step {
       bufN[t] > 0 ->
       mem[bufA[t * B]] = bufV[t * B];
       bufA[t * B] = bufA[t * B + 1]; bufV[t * B] = bufV[t * B + 1];
       bufN[t]--
     }
  od
}

#ifndef RUNNING_TEXT
/* The slot lock's compare-exchange and exchange: locked, so each waits for
 * an empty buffer. */
inline Lock(t) {
  d_step { bufN[t] == 0 && mem[SLOTLOCK] == 0 -> mem[SLOTLOCK] = 1 }
}
inline Unlock(t) {
  d_step { bufN[t] == 0 -> mem[SLOTLOCK] = 0 }
}

/* WakeUp: the zero-timeout query (a load), then SetEvent's load and exchange. */
inline WakeUp(t, q) {
  Load(t, EV, q);
  if
  :: q == 0 ->
     Load(t, EV, q);
     if
     :: q == 0 -> d_step { bufN[t] == 0 -> mem[EV] = 1 }
     :: else -> skip
     fi
  :: else -> skip
  fi
}


active proctype Worker() {
  byte r;
end_idle:                                  /* asleep with nothing to do is a valid end, */
  do                                       /* unless the owner joins (see Owner) */
  :: mem[EV] == 1 ->                       /* WaitFor: the worker's buffer is always empty */
     d_step { bufN[W] == 0 && mem[EV] == 1 -> mem[EV] = 0 };  /* ResetEvent */
     r = mem[TERM];
     if
     :: r == 0 ->
        Lock(W);                           /* RunSelected: copy the slot under the lock */
        Load(W, SLOT, r);
        d_step {
          runs++; assert(runs <= hand);
          if
          :: r == last -> owed = 0         /* it read the last hand-in: that debt is settled */
          :: else -> skip
          fi
        };
        Unlock(W)
     :: else -> skip
     fi;
     r = mem[TERM];
     if
     :: r != 0 -> break
     :: else -> skip
     fi
  od;
  ended = 1
}

active proctype Sender() {
  byte i;
  byte q;
  for (i : 1 .. HANDINS) {
    hand++;
#ifndef BUG_HANDIN_WITHOUT_LOCK
    Lock(S);
#endif
    d_step { Store(S, SLOT, i); last = i; owed = 1 };  /* owed from the write on */
#ifndef BUG_HANDIN_WITHOUT_LOCK
    Unlock(S);                             /* drains the slot's write: it is in memory now */
#endif
    WakeUp(S, q)
  };
  sendDone = 1
}

active proctype Owner() {
  byte q;
  sendDone;
  if
  :: true ->                               /* free an idle thread */
     timeout;
     assert(owed == 0)                     /* the last hand-in ran */
  :: true -> skip                          /* free it at any moment */
  fi;
  Store(O, STOP, 1);                       /* StopThread */
#ifndef BUG_TERMINATE_OUTSIDE_LOCK
  Lock(O);
  Store(O, TERM, 1);
  Unlock(O);
#else
  Store(O, TERM, 1);
#endif
  WakeUp(O, q);
  ended                                    /* WaitFor: join */
}

init {
  atomic {
    run Flusher(W); run Flusher(S); run Flusher(O)
  }
}

ltl freed { <> ended }

#else /* RUNNING_TEXT */

/* The withdraw lock: lock waits for an empty buffer (an exchange), unlock
 * is a plain store. */
inline LockW(t) {
  d_step { bufN[t] == 0 && mem[WLOCK] == 0 -> mem[WLOCK] = 1 }
}

/* A locked add to FInside. */
inline AddInside(t, n) {
  d_step { bufN[t] == 0 -> mem[INSIDE] = mem[INSIDE] + n }
}

active proctype DataThread() {
  byte r;
  Store(D, RUNNING, 1);                    /* BeginRunning: release, a plain store */
  /* r runs */
#if defined(SEQ_CST_PAIR)
  d_step { bufN[D] == 0 -> mem[RUNNING] = 0 };  /* EndRunning: a seq_cst store, an exchange */
#else
  Store(D, RUNNING, 0);                    /* a relaxed store; the compiler barrier emits nothing */
#endif
  Load(D, INSIDE, r);
  if
  :: r != 0 -> LockW(D); Store(D, WLOCK, 0)  /* waits out a sender copying the text */
  :: else -> skip
  fi;
  textGone = 1;                            /* r is completed: its text may go */
  ended = 1
}

active proctype Sender() {
  byte r;
  AddInside(S, 1);                         /* EnterInside, in the claim's section */
  /* the deadline passes: Withdraw */
#if !defined(SEQ_CST_PAIR) && !defined(BUG_NO_BARRIER)
  d_step { bufN[D] == 0 && bufN[S] == 0 -> skip };  /* HeavyBarrier */
#endif
  LockW(S);
  Load(S, RUNNING, r);                     /* seq_cst: a plain load */
  if
  :: r != 0 -> assert(!textGone)           /* the copy of r's text: r is not completed */
  :: else -> skip
  fi;
  Store(S, WLOCK, 0);
  AddInside(S, -1);                        /* LeaveInside */
  sendDone = 1
}

init {
  atomic {
    run Flusher(D); run Flusher(S)
  }
}

ltl freed { <> (ended && sendDone) }

#endif
