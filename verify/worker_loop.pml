/* The worker thread's loop and its hand-ins.
 *
 * The worker waits on its wake event, resets it, reads the procedure slot
 * and runs what it found. Two other threads hand procedures in, and the job
 * JOB_SELF hands itself in again from inside its own run (up to SELF_MAX
 * times), as a repeating job does. Once the senders are done the owner
 * destroys the thread, either when everything is idle or at any moment
 * (mid-job, during the job's own hand-in): terminate, wake, wait for the
 * loop to end.
 *
 * The slot lock is modelled: a hand-in writes the slot's two words (the
 * kind and the procedure; a method is two words again) under it, one step
 * per word, and the run copies both under it; TerminateAndWait sets the
 * terminated flag under it.
 *
 * Checked:
 *  - no lost wake-up: when everything is idle, no slot write is left that
 *    no later run has read (assertion at quiescence);
 *  - no spurious runs: every run is paid for by a hand-in (runs <= hand);
 *  - no torn copy: a run's copy of the slot is one that a hand-in wrote;
 *  - no job runs once freeing has returned (TerminateAndWait waits for
 *    the loop);
 *  - destroy completes: the loop always ends (ltl, weak fairness).
 *
 * Broken variants (each must produce a counterexample):
 *  -DBUG_RESET_AFTER_JOB    the event is reset after the job instead of before
 *  -DBUG_WAKE_BEFORE_SLOT   a hand-in wakes the thread before writing the slot
 *  -DBUG_NO_RESET           the loop never resets the event
 *  -DBUG_TERMINATE_NO_WAKE  destroy terminates without waking the loop
 *  -DBUG_COPY_WITHOUT_LOCK  the run copies the slot without its lock
 *  -DBUG_NO_JOIN            destroy returns without waiting for the loop
 *
 * -DBUG_TERMINATE_OUTSIDE_LOCK sets the terminated flag without the slot
 * lock. Under the sequential consistency that spin interleaves it passes:
 * the fault it makes is a store-buffering one, which tso.pml shows.
 *
 * -DPROBE_EXTRA_RUN claims that no run repeats a slot already read; the
 * model refutes it. A hand-in that lands between the worker's reset and its
 * slot read sets the event again, so the same procedure runs once more:
 * hand-ins are never lost, and each costs at most one run (runs <= hand).
 */

#include "wake.pml"

#ifndef NSEND
#define NSEND 2
#endif
#ifndef HANDINS
#define HANDINS 2
#endif
#ifndef SELF_MAX
#define SELF_MAX 2
#endif

#define JOB_A    1
#define JOB_SELF 2

bit slotLock;
byte slotA;           /* the procedure slot's two words, written and read under slotLock */
byte slotB;
bit owed;             /* a slot write that no later slot read has covered */
byte hand;            /* hand-ins begun */
byte runs;            /* runs begun */
byte selfLeft = SELF_MAX;
byte sendersDone;
bit terminated;
bit ended;
bit freed;            /* TerminateAndWait has returned: the object may go */

inline HandIn(job, q) {
  hand++;
#ifdef BUG_WAKE_BEFORE_SLOT
  WakeUp(q);
#endif
  atomic { slotLock == 0 -> slotLock = 1; slotA = job };
  d_step { slotB = job; owed = 1; slotLock = 0 };
#ifndef BUG_WAKE_BEFORE_SLOT
  WakeUp(q);
#endif
}

active proctype Worker() {
  byte job;
  byte other;
  bit q;
end_idle:
  do
  :: ev ->                                 /* wait without timeout */
#if !defined(BUG_RESET_AFTER_JOB) && !defined(BUG_NO_RESET)
     ev = 0;                               /* reset before anything runs */
#endif
     if
     :: !terminated ->
        /* RunSelected: copy the slot under its lock */
#ifndef BUG_COPY_WITHOUT_LOCK
        atomic {
          slotLock == 0 ->
          job = slotA; other = slotB;
#else
        job = slotA;
        atomic {
          other = slotB;
#endif
#ifdef PROBE_EXTRA_RUN
          assert(owed);                    /* claims no run repeats the slot: the model must refute it */
#endif
          owed = 0; runs++; assert(runs <= hand)
        };
        assert(job == other);              /* the copy is what one hand-in wrote */
        /* the job */
        assert(!freed);                    /* no job runs once freeing has returned */
        if
        :: job == JOB_SELF && selfLeft > 0 -> selfLeft--; HandIn(JOB_SELF, q)
        :: else -> skip
        fi
     :: else -> skip
     fi;
#ifdef BUG_RESET_AFTER_JOB
     ev = 0;
#endif
     if
     :: terminated -> break
     :: else -> skip
     fi
  od;
  ended = 1
}

proctype Sender() {
  byte i;
  bit q;
  for (i : 1 .. HANDINS) {
    if
    :: HandIn(JOB_A, q)
    :: HandIn(JOB_SELF, q)
    fi
  };
  sendersDone++
}

active proctype Owner() {
  bit q;
  if
  :: true ->                               /* destroy an idle thread */
     sendersDone == NSEND;
     timeout;                              /* nothing else can move: all idle */
     assert(!owed)                         /* no hand-in was left unrun */
  :: true ->                               /* destroy at any moment after the senders */
     sendersDone == NSEND
  fi;
  /* TerminateAndWait: terminate under the slot lock, wake, wait */
#ifndef BUG_TERMINATE_OUTSIDE_LOCK
  atomic { slotLock == 0 -> terminated = 1 };
#else
  terminated = 1;
#endif
#ifndef BUG_TERMINATE_NO_WAKE
  WakeUp(q);
#endif
#ifndef BUG_NO_JOIN
  ended;
#endif
  freed = 1
}

init {
  byte i;
  atomic {
    for (i : 1 .. NSEND) { run Sender() }
  }
}

ltl destroyed { <> ended }
