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
 * Checked:
 *  - no lost wake-up: when everything is idle, no slot write is left that
 *    no later run has read (assertion at quiescence);
 *  - no spurious runs: every run is paid for by a hand-in (runs <= hand);
 *  - destroy completes: the loop always ends (ltl, weak fairness).
 *
 * Broken variants (each must produce a counterexample):
 *  -DBUG_RESET_AFTER_JOB    the event is reset after the job instead of before
 *  -DBUG_WAKE_BEFORE_SLOT   a hand-in wakes the thread before writing the slot
 *  -DBUG_NO_RESET           the loop never resets the event
 *  -DBUG_TERMINATE_NO_WAKE  destroy terminates without waking the loop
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

byte slot;            /* the procedure slot; written and read under its own short lock */
bit owed;             /* a slot write that no later slot read has covered */
byte hand;            /* hand-ins begun */
byte runs;            /* runs begun */
byte selfLeft = SELF_MAX;
byte sendersDone;
bit terminated;
bit ended;

inline HandIn(job, q) {
  hand++;
#ifdef BUG_WAKE_BEFORE_SLOT
  WakeUp(q);
  atomic { slot = job; owed = 1 };
#else
  atomic { slot = job; owed = 1 };
  WakeUp(q);
#endif
}

active proctype Worker() {
  byte job;
  bit q;
end_idle:
  do
  :: ev ->                                 /* wait without timeout */
#if !defined(BUG_RESET_AFTER_JOB) && !defined(BUG_NO_RESET)
     ev = 0;                               /* reset before anything runs */
#endif
     if
     :: !terminated ->
        atomic {
          job = slot;
#ifdef PROBE_EXTRA_RUN
          assert(owed);                    /* claims no run repeats the slot: the model must refute it */
#endif
          owed = 0; runs++; assert(runs <= hand)
        };
        /* the job */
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
  terminated = 1;                          /* TerminateAndWait: terminate, wake, wait */
#ifndef BUG_TERMINATE_NO_WAKE
  WakeUp(q);
#endif
  ended
}

init {
  byte i;
  atomic {
    for (i : 1 .. NSEND) { run Sender() }
  }
}

ltl destroyed { <> ended }
