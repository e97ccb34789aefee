/* The data thread's hand-over protocol on top of the worker loop.
 *
 * Senders append a request to the list under the list's lock and, still
 * under the lock, trigger the data thread (store the slot, then WakeUp) if
 * the list was empty before the append; behind pending requests the data
 * thread finds the new one itself, as it looks again after each request.
 * The data thread's loop waits, resets the event and runs ProcessSyncRec:
 * pop the first request under the lock; if there is none, go idle; run it;
 * release the sender if it waits (Synchronize); trigger again.
 *
 * Senders: S0 sends Synchronize, Queue; S1 sends Queue, Synchronize, and its
 * first request (id 2) queues one more request from the data thread when it
 * runs. With -DTHREE_SENDERS: S0 Synchronize, Synchronize; S1 Queue, Queue;
 * S2 Synchronize, Queue (about 5 million states, 20 s).
 *
 * Checked:
 *  - every request runs exactly once, in append order (assertions);
 *  - a waiting sender is released only after its request has run
 *    (assertion in the sender);
 *  - every request runs and every waiting sender is released (ltl, weak
 *    fairness): nothing is left in the list while the thread idles.
 *
 * Variants:
 *  -DTRIGGER_OUTSIDE_LOCK   the sender triggers after unlocking; still sound:
 *                           the trigger follows the append either way, and a
 *                           late trigger costs one run that finds the list
 *                           empty
 *  -DBUG_NO_RETRIGGER       the data thread does not trigger after a request
 *  -DBUG_EMPTY_LOOK_OUTSIDE_LOCK  the sender looks whether the list is
 *                           empty before it takes the lock
 *  -DBUG_RESET_AFTER_JOB    the loop resets the event after the job
 *  -DBUG_RELEASE_BEFORE_RUN a waiting sender is released before its request runs
 */

#include "wake.pml"

#ifdef THREE_SENDERS
#define NSEND  3
#define NSYNC  3
#else
#define NSEND  2
#define NSYNC  2
#endif
#define NREQ   (NSEND * 2 + 1)   /* two per sender, plus one queued from the data thread */
#define REQUEUED (NSEND * 2)     /* id of the request that request 2 queues */

bit listLock;                 /* the list's monitor */
byte list[NREQ];              /* request ids in append order; head..tail-1 pending */
byte head;
byte tail;
byte seqOf[NREQ];             /* append position of each request */
bit queued[NREQ];
byte ran[NREQ];
byte nextRun;                 /* append position the next run must have */
byte nran;
bit signal[NSEND];            /* each waiting sender's completion signal */
byte released;

inline Trigger(q) {
  /* The slot always holds the same procedure, so only the wake matters; the
   * code skips the slot write too once the slot holds it (RepeatHandIn). */
  WakeUp(q)
}

/* A sender's trigger, decided under the lock: only an append to an empty
 * list triggers; one behind pending requests needs none, as the data thread
 * looks at the list again after each request it runs. */
inline Append(id, isQueued, q) {
  bit skipTrigger;
#ifdef BUG_EMPTY_LOOK_OUTSIDE_LOCK
  skipTrigger = (head < tail);
  Acquire(listLock);
  d_step { list[tail] = id; seqOf[id] = tail; queued[id] = isQueued; tail++ };
#else
  Acquire(listLock);
  d_step { skipTrigger = (head < tail); list[tail] = id; seqOf[id] = tail; queued[id] = isQueued; tail++ };
#endif
#ifndef TRIGGER_OUTSIDE_LOCK
  if
  :: !skipTrigger -> Trigger(q)
  :: else -> skip
  fi;
  Release(listLock)
#else
  Release(listLock);
  if
  :: !skipTrigger -> Trigger(q)
  :: else -> skip
  fi
#endif
}

proctype Sender(byte s; bit sync1; bit sync2) {
  byte k;
  byte id;
  bit sync;
  bit q;
  for (k : 0 .. 1) {
    id = s * 2 + k;
    sync = (k == 0 -> sync1 : sync2);
    if
    :: sync ->
       signal[s] = 0;                      /* a fresh signal, reset */
       Append(id, 0, q);
       signal[s] == 1;                     /* wait without timeout, outside the lock */
       assert(ran[id] == 1);
       released++
    :: else ->
       Append(id, 1, q)
    fi
  }
}

active proctype DataThread() {
  byte cur;
  bit got;
  bit q;
end_idle:
  do
  :: ev ->
#ifndef BUG_RESET_AFTER_JOB
     ev = 0;
#endif
     /* ProcessSyncRec */
     Acquire(listLock);
     if
     :: head < tail -> cur = list[head]; head++; got = 1
     :: else -> got = 0
     fi;
     Release(listLock);
     if
     :: got ->
#ifdef BUG_RELEASE_BEFORE_RUN
        if
        :: !queued[cur] -> signal[cur / 2] = 1
        :: else -> skip
        fi;
#endif
        d_step {
          ran[cur]++; nran++;
          assert(ran[cur] == 1);
          assert(seqOf[cur] == nextRun);
          nextRun++
        };
        if
        :: cur == 2 -> Append(REQUEUED, 1, q)  /* the request queues another */
        :: else -> skip
        fi;
#ifndef BUG_RELEASE_BEFORE_RUN
        if
        :: !queued[cur] -> signal[cur / 2] = 1
        :: else -> skip
        fi;
#endif
#ifndef BUG_NO_RETRIGGER
        Trigger(q)
#else
        skip
#endif
     :: else -> skip                       /* none: idle, no trigger */
     fi;
#ifdef BUG_RESET_AFTER_JOB
     ev = 0
#else
     skip
#endif
  od
}

init {
  atomic {
#ifdef THREE_SENDERS
    run Sender(0, 1, 1);
    run Sender(1, 0, 0);
    run Sender(2, 1, 0)
#else
    run Sender(0, 1, 0);
    run Sender(1, 0, 1)
#endif
  }
}

ltl served { <> (nran == NREQ && released == NSYNC) }
