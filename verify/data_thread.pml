/* The data thread's hand-over protocol on top of the worker loop.
 *
 * Senders (Append): under the list's claim lock, refuse when the list is
 * closed or the thread terminated; otherwise claim the next place (claim
 * order is run order) and take the list's idle mark (read and clear it).
 * Unlock, write the record, trigger if the mark was set or the slot no
 * longer holds ProcessSyncRec (TriggerProcess: RepeatHandIn rewrites the
 * slot if needed, then WakeUp), and only then publish the record: once
 * published it may run, be discarded and the object freed, so the publish
 * is the sender's last touch of the object.
 *
 * A claim that finds the chunk full counts its sender among the senders
 * inside (FInside += 1, under the claim lock, once per send) and unlocks;
 * Grow allocates a chunk and adds it to the spares under the lock; the
 * claim is then made again, and looks again at closed and terminated.
 * After the unlock that follows the sender leaves the senders inside
 * (FInside -= 1): refused, that is its last touch; claimed, its record
 * keeps the object alive until the publish.
 *
 * The loop waits on the event, resets it, copies the slot (noting the slot
 * write count) and runs it. ProcessSyncRec, on the data thread, loops:
 * return once termination or freeing has begun or the slot was written
 * since this run began; run the record at the head if it is published and
 * complete it (a waiting sender is told the outcome and its signal set,
 * the data thread's last touch of its frame: once the sender has read
 * them its frame, callable and waiter, is gone); else spin a moment, then
 * under the claim lock mark the list idle and return if nothing is claimed
 * beyond the head, or wait for the claimed record's publish.
 *
 * Close (the loop's end, destruction): under the claim lock mark the list
 * closed and note its tail; then wait for every record claimed up to that
 * tail to be published and complete each as discarded; then wait until no
 * sender is inside (FInside == 0). Only then may the memory go.
 *
 * A thread terminated before it begins skips its body (the loop) and runs
 * a hook instead, ExecuteSkipped, which closes the list as the loop's end
 * does (discarding with "terminated", or "destroyed" once freeing began).
 *
 * What runs in every configuration: senders mixing Queue and Synchronize;
 * the claim of the third place finds the chunk full, so its sender grows
 * the list without the lock and claims again; request REQUEUER queues one
 * more request from the data thread while it runs; the report of request
 * RAISER raises, so ProcessSyncRec completes it, triggers again and leaves
 * by the exception, and the loop reports that and goes on.
 *
 * Configurations (the table below them says who sends what):
 *  (default)        S0: Synchronize 0, Queue 1 (its report raises);
 *                   S1: Queue 2 (queues 4), Synchronize 3; never freed
 *  -DTHREE_SENDERS  S0: Synchronize 0; S1: Queue 1; S2: Synchronize 2;
 *                   never freed
 *  -DDESTROY        S0: Synchronize 0, Queue 1 (queues 3); S1: Synchronize
 *                   2; an owner frees the thread at any moment: terminate,
 *                   wake, join (the loop's end closes the list), then the
 *                   list's destructor takes the claim lock and the memory
 *                   goes. The thread may begin after the terminate (its
 *                   body skipped). A call's first claim-lock section may
 *                   come after freeing returned: that is a use of a freed
 *                   object by its caller, as for any C++ object, and the
 *                   model's senders then stop; every later touch (Grow's
 *                   section, the claim made again, the leave, the
 *                   trigger, the publish) is checked.
 *  -DEARLY_TERMINATE as DESTROY's senders; an owner terminates the thread
 *                   at any moment (before it begins, while it sleeps, while
 *                   a request runs) and never frees it: either as
 *                   TerminateAndWait does (terminate, wake, wait for it to
 *                   finish), or with the platform's Terminate alone (the
 *                   flag: no wake, no wait), after which the loop ends at
 *                   its next look at the flag, or sleeps on
 *  -DDESTROY -DLOOP_ENDS  as DESTROY, and request 2 raises an object not
 *                   derived from std::exception: its sender is released,
 *                   the loop ends and closes the list before any freeing
 *  -DFOREIGN        misuse. S0: Synchronize 0, Queue 1; someone hands the
 *                   loop a procedure of their own (ExeProcInThread) at any
 *                   moment, then sends Queue 2. ProcessSyncRec yields the
 *                   loop to that procedure; what it leaves pending runs
 *                   once a later send puts ProcessSyncRec back in the slot.
 *
 * Checked:
 *  - every request runs exactly once, in claim order, and only once it is
 *    published (assertions in the reader);
 *  - a waiting sender is released only after its request ran, or was
 *    discarded unrun, never both (assertion in the sender);
 *  - every request is completed exactly once, and a waiting sender reads
 *    the outcome that fits: done, raised (the loop's end), or the discard's
 *    reason (assertions in the completion and the sender);
 *  - no claim succeeds once the list is closed or the thread terminated
 *    (a send whose claim-lock section follows the terminate is refused),
 *    and when the memory goes every claimed request has been completed:
 *    nothing is appended after the final discard (assertions in the claim
 *    and the owner);
 *  - a waiting sender's frame is touched (its callable run, its outcome
 *    written, its signal set) only before the sender has read its signal
 *    and outcome and returned (assertions at every touch);
 *  - ProcessSyncRec yields to a hand-in made after its run began: once the
 *    slot has been written since the run began, at most one more request
 *    starts in that run, the one whose look before it came before the
 *    write (assertion at the take);
 *  - no request starts once the data thread can see that freeing has
 *    begun (the stop request that freeing makes; assertion in the reader);
 *  - no request runs once freeing has returned (assertion in the reader);
 *  - the claim side of the list (tail, idle mark, closed, growth) is
 *    touched only under the claim lock: no access while another thread
 *    holds it (assertion at every access);
 *  - no sender touches the object once it is freed, also one that was
 *    growing the list while freeing ran (assertions at every touch);
 *  - a thread terminated before it began: once it has finished (body run
 *    or skipped) every request claimed has ended, run or discarded with
 *    "terminated", and no waiting sender waits (assertion in the owner,
 *    and the sender's outcome check);
 *  - liveness (ltl, weak fairness): every sender ends and every request
 *    claimed runs (or, when the thread is freed or terminated, is
 *    discarded): nothing claimed is left while the thread idles; after the
 *    platform's Terminate alone, too, the thread then having finished or
 *    sleeping at the top of its loop.
 *
 * Broken variants, each must give a counterexample:
 *  -DBUG_IDLE_OUTSIDE_LOCK       the reader looks whether anything is
 *                                claimed and sets the idle mark without the
 *                                claim lock
 *  -DBUG_LEAVE_WHILE_CLAIMED     the reader, finding a claimed record not
 *                                yet published, leaves ProcessSyncRec
 *                                instead of waiting for it
 *  -DBUG_NO_IDLE_MARK            senders ignore the idle mark: they wake
 *                                the reader only when the slot does not
 *                                hold ProcessSyncRec
 *  -DBUG_CLEAR_IDLE_BUT_NO_WAKE  the sender takes the idle mark before it
 *                                knows that the claim succeeds; the claim
 *                                retried after growing the list finds the
 *                                mark cleared, and nobody wakes the reader
 *  -DBUG_RESET_AFTER_JOB         the loop resets the event after the job
 *  -DBUG_NO_SELF_TRIGGER         after a raising report ProcessSyncRec
 *                                leaves without triggering again
 *  -DBUG_RELEASE_BEFORE_RUN      a waiting sender is released before its
 *                                request runs
 *  -DBUG_CLAIM_AFTER_CLOSE       (with DESTROY) the sender looks at closed
 *                                and terminated before it takes the lock
 *  -DBUG_PUBLISH_BEFORE_WAKE     (with DESTROY) the sender publishes, then
 *                                decides on the trigger and makes it
 *  -DBUG_CLOSE_NO_WAIT           (with DESTROY) Close completes what is
 *                                published and stops at the first record
 *                                claimed but not yet published
 *  -DBUG_NO_SLOT_CHECK           (with FOREIGN) the sender triggers only on
 *                                the idle mark, not when the slot does not
 *                                hold ProcessSyncRec
 *  -DBUG_OUTCOME_AFTER_SIGNAL    the completion sets the sender's signal,
 *                                then writes its outcome
 *  -DBUG_READ_WAITER_AFTER_SIGNAL the data thread reads a waiting sender's
 *                                waiter again after its completion (its
 *                                text, as a report made after the
 *                                completion would)
 *  -DBUG_NO_SLOT_WRITTEN_LOOK    (with FOREIGN) the look before each
 *                                request sees only that termination or
 *                                freeing has begun, not a slot written
 *                                since the run began
 *  -DBUG_STOP_ON_TERMINATED_ONLY (with DESTROY) the reader's look before a
 *                                request sees the terminated flag only, not
 *                                that destruction has begun
 *  -DBUG_NO_JOIN                 (with DESTROY) freeing does not wait for
 *                                the loop to end
 *  -DBUG_CLOSE_OUTSIDE_LOCK      (with DESTROY) Close marks the list closed
 *                                and reads its tail without the claim lock
 *  -DBUG_NO_WAIT_FOR_INSIDE      (with DESTROY) Close and freeing do not
 *                                wait for FInside == 0: a sender growing
 *                                the list takes the lock of freed memory
 *  -DBUG_NO_SKIP_HOOK            (with EARLY_TERMINATE) a skipped body runs
 *                                no hook: nothing closes the list, and a
 *                                request sent before the terminate stays
 *                                pending after the thread finished
 *  -DBUG_CLAIM_CHECKS_ONLY_CLOSED (with EARLY_TERMINATE) the claim refuses
 *                                only when the list is closed, not when
 *                                the thread is terminated: a send after
 *                                the terminate, before the loop's end
 *                                closes the list, is claimed
 *
 * Granularity: a section under the claim lock is one step, taken when the
 * lock is free (nothing reads what the lock guards without it); a sender's
 * unlock is a step of its own, with the record's write folded in, as
 * nobody reads a record before its publish; Grow's section (lock, add the
 * chunk, unlock) is one step, and its allocation, which may raise (then
 * the sender leaves as a refused one does), is not modelled. A section
 * under the slot lock is one step. The reader's Take, the run and the
 * completion are one step, as no other thread looks at them in between (a
 * queued request's completion concerns no one, so it may come before what
 * the request does while it runs). WakeUp's look at the event and its set stay two steps.
 * Spin interleaves under sequential consistency: the model says nothing
 * about memory orders, which the code's comments argue.
 */

#include "wake.pml"

/* Who sends what: Sender(first, n) sends requests first .. first+n-1,
 * waits[id] tells Synchronize from Queue. */
#if defined(THREE_SENDERS)
#define NSEND0   3
#define NREQ0    3               /* S0: 0, S1: 1, S2: 2 */
#define RAISER   NONE
#define REQUEUER NONE
#define SENDERS  waits[0] = 1; waits[2] = 1; run Sender(0, 1); run Sender(1, 1); run Sender(2, 1)
#elif defined(DESTROY) || defined(EARLY_TERMINATE)
#define NSEND0   2
#define NREQ0    4               /* S0: 0 1, S1: 2; 3 is queued by 1 */
#ifdef LOOP_ENDS
#define RAISER   2               /* raises an object not derived from std::exception */
#else
#define RAISER   NONE
#endif
#define REQUEUER 1
#define SENDERS  waits[0] = 1; waits[2] = 1; run Sender(0, 2); run Sender(2, 1)
#elif defined(FOREIGN)
#define NSEND0   1
#define NREQ0    2               /* S0: 0 1 */
#define RAISER   NONE
#define REQUEUER NONE
#define SENDERS  waits[0] = 1; run Sender(0, 2)
#else
#define NSEND0   2
#define NREQ0    5               /* S0: 0 1, S1: 2 3; 4 is queued by 2 */
#define RAISER   1
#define REQUEUER 2
#define SENDERS  waits[0] = 1; waits[3] = 1; run Sender(0, 2); run Sender(2, 2)
#endif
#define NONE     255
#define REQUEUED (NREQ0 - 1)     /* the request that REQUEUER queues, if any */
#ifndef FULLAT
#define FULLAT   2               /* the claim of this place finds the chunk full */
#endif

#ifdef FOREIGN
#define NSEND    (NSEND0 + 1)    /* the misuser sends too */
#define NREQ     (NREQ0 + 1)
#define LATE     NREQ0           /* the misuser's request */
#else
#define NSEND    NSEND0
#define NREQ     NREQ0
#endif

#define NOPROC   0               /* the slot's first content: runs nothing */
#define PROC     1               /* ProcessSyncRec */
#define OTHER    2               /* someone else's procedure */
#define NEVER    255             /* the repeated hand-in's count before its first write */

/* The list: senders' side, under the claim lock */
byte claimLock;               /* 0, or the holder's _pid + 1 */
byte tail;                    /* places claimed */
bit idle = 1;                 /* the reader sleeps, or is about to */
bit closed;
bit grown;                    /* the list has grown past the full chunk */
byte inside;                  /* FInside: senders inside, growing the list */
/* The list: the records and the reader's side */
byte rec[NREQ + 1];           /* per place: 1 + its request's id once written, else 0 */
bit pub[NREQ + 1];            /* per place: its state word says published (one spare: never) */
byte head;                    /* places taken by the reader */
/* The worker: slot, write count, flags */
byte slot = NOPROC;
byte slotWrites;
byte repeatedAt = NEVER;
byte runWrites;               /* the write count the running job was taken at */
bit lateStart;                /* a request started in this run after a slot write it had not seen */
#if defined(DESTROY) || defined(EARLY_TERMINATE)
bit terminated;
#else
#define terminated 0          /* never terminated: the flag stays clear, and */
#endif                        /* the model does not interleave looks at it */
#ifdef DESTROY
bit destroying;
bit stop;                     /* the stop request (StopThread), set by freeing */
#else
#define destroying 0          /* never freed: as above */
#define stop       0
#endif
bit ended;                    /* the thread's function has returned */
#ifdef EARLY_TERMINATE
bit flagOnly;                 /* the owner terminated without waking or waiting */
#endif
bit freed;                    /* the object's memory is gone */
/* Bookkeeping for the checks */
bit waits[NREQ];              /* Synchronize (a sender waits) or Queue */
byte placeOf[NREQ];
bit ran[NREQ];
bit discarded[NREQ];
bit done[NREQ];               /* completed: a waiting sender's signal */
bit gone[NREQ];               /* a waiting sender's frame (its callable and waiter) is gone */
byte released[NREQ];          /* completions of each request */
byte outcome[NREQ];           /* what its completion told the sender */
bit loopRaised;               /* the loop ended on a raised object */
byte nran;
byte nfinished;               /* ran or discarded */
byte sendersDone;

/* The outcomes, as TSyncOutcome names them */
#define OUT_PENDING   0
#define OUT_DONE      1
#define OUT_RAISED    2
#define OUT_DESTROYED 3
#define OUT_LOOPENDED 4
#define OUT_TERMINATED 5

/* An access to the claim side of the list: nobody else holds the lock. */
#define CLAIM_SIDE assert(claimLock == 0 || claimLock == _pid + 1)

inline Publish(pos) {
  d_step { assert(!freed); pub[pos] = 1 }
}

inline SlotHoldsRepeated(h) {
  d_step { assert(!freed); h = (slotWrites == repeatedAt) }
}

/* RepeatHandIn(ProcessSyncRec): rewrite the slot unless it still holds what
 * the last repeated hand-in stored, then WakeUp. */
inline TriggerProcess(h, q) {
  SlotHoldsRepeated(h);
  if
  :: !h -> d_step { assert(!freed); slot = PROC; slotWrites++; repeatedAt = slotWrites }
  :: else -> skip
  fi;
  WakeUp(q)
}

/* TryClaim and TakeIdle, under the claim lock: ok = 1 claimed at pos,
 * ok = 2 no room (grow, then claim again). */
inline Claim(pos, wake, ok) {
  CLAIM_SIDE;
#ifdef BUG_CLEAR_IDLE_BUT_NO_WAKE
  wake = idle; idle = 0;
#endif
  if
  :: tail == FULLAT && !grown -> ok = 2
  :: else ->
     assert(!closed && !terminated);       /* no claim once the list is closed or the thread terminated */
     pos = tail; tail++;
#ifndef BUG_CLEAR_IDLE_BUT_NO_WAKE
     wake = idle; idle = 0;
#endif
     ok = 1
  fi
}

#if defined(BUG_CLAIM_CHECKS_ONLY_CLOSED)
#define REFUSED closed
#elif !defined(BUG_CLAIM_AFTER_CLOSE)
#define REFUSED (closed || terminated)
#else
#define REFUSED h                          /* what was looked at before the lock */
#endif

/* Append: ok = 1 sent, 0 refused (the call raises), 3 not made: its first
 * claim-lock section would come after freeing returned, a use of a freed
 * object (the caller's error, as for any C++ object; the model's senders
 * then stop). The claim lock is taken and the claim made in one step:
 * nothing else looks at what it guards. A claim that finds no room counts
 * its sender inside (in) and unlocks; Grow allocates a chunk and, under the
 * lock, adds it to the spares; then the claim is made again, looking again
 * at closed and terminated; the sender leaves the senders inside after the
 * unlock that follows, claimed or refused. From the unlock on every touch
 * is checked: the object is not freed. */
inline Append(id, pos, wake, h, q, ok, in) {
  ok = 2;
  in = 0;
  do
  :: ok == 2 ->
#ifdef BUG_CLAIM_AFTER_CLOSE
     h = (closed || terminated);
#endif
     atomic {
       if
       :: freed && !in -> ok = 3
       :: (claimLock == 0 && !freed) || (freed && in) ->
          assert(!freed);                  /* the claim made again: the object is there */
          claimLock = _pid + 1;
          if
          :: REFUSED -> ok = 0
          :: else -> Claim(pos, wake, ok)
          fi
       fi
     };
     if
     :: ok == 1 ->                         /* unlock, write the record: no one reads it before its publish */
        d_step { claimLock = 0; rec[pos] = id + 1; placeOf[id] = pos }
     :: ok == 2 ->                         /* no room: counted inside (once per send), unlock */
        d_step {
          if
          :: !in -> inside++; in = 1
          :: else -> skip
          fi;
          claimLock = 0
        };
        /* Grow: a chunk is allocated, then added to the spares under the lock */
        atomic { (claimLock == 0 && !freed) || freed -> assert(!freed); CLAIM_SIDE; grown = 1 }
     :: ok == 0 -> claimLock = 0
     :: ok == 3 -> skip
     fi
  :: else -> break
  od;
  if
  :: in -> d_step { assert(!freed); inside-- }  /* LeaveInside (claimed: its record keeps Close waiting) */
  :: else -> skip
  fi;
  if
  :: ok == 1 ->
#ifdef BUG_NO_IDLE_MARK
     wake = 0;
#endif
#ifdef BUG_PUBLISH_BEFORE_WAKE
     Publish(pos);
#endif
     if
     :: wake -> TriggerProcess(h, q)
     :: else ->
#ifndef BUG_NO_SLOT_CHECK
        SlotHoldsRepeated(h);
        if
        :: !h -> TriggerProcess(h, q)
        :: else -> skip
        fi
#else
        skip
#endif
     fi;
#ifndef BUG_PUBLISH_BEFORE_WAKE
     Publish(pos)
#else
     skip
#endif
  :: else -> skip
  fi
}

/* Ends a request: a waiting sender is told how and released. Inside a
 * step, but for the outcome's write in BUG_OUTCOME_AFTER_SIGNAL, which
 * LateOutcome makes, in a step of its own, after the signal. */
inline Completed(id, discard, how) {
  if
  :: discard -> assert(!ran[id]); discarded[id] = 1
  :: else -> skip
  fi;
  assert(!gone[id]);                       /* the waiter is still there */
  nfinished++;
  released[id]++;
  assert(released[id] == 1);               /* completed once */
#ifndef BUG_OUTCOME_AFTER_SIGNAL
  outcome[id] = how;
#endif
  done[id] = 1
}
#ifndef BUG_OUTCOME_AFTER_SIGNAL
#define LateOutcome(id, how) skip
#else
#define LateOutcome(id, how) d_step { assert(!gone[id]); outcome[id] = how }
#endif

/* The outcome a waiting sender must read: done when its request ran (or
 * raised a std::exception, which was reported), raised when it ended the
 * loop; else the discard's reason, which follows from what happened. */
#define DISCARD_REASON (loopRaised -> OUT_LOOPENDED : (destroying -> OUT_DESTROYED : OUT_TERMINATED))
#define RUN_OUTCOME(c) ((c == RAISER && LOOP_RAISES) -> OUT_RAISED : OUT_DONE)
#ifdef LOOP_ENDS
#define LOOP_RAISES 1
#else
#define LOOP_RAISES 0
#endif

proctype Sender(byte first; byte n) {
  byte id;
  byte pos;
  bit wake;
  bit h;
  bit q;
  byte ok;
  bit in;
  for (id : first .. first + n - 1) {
    Append(id, pos, wake, h, q, ok, in);
    if
    :: ok == 1 && waits[id] ->
       done[id];                           /* wait without timeout */
       d_step {
         assert(ran[id] != discarded[id]); /* ran, or was discarded unrun */
         assert(released[id] == 1);
         assert(outcome[id] == (ran[id] -> RUN_OUTCOME(id) : DISCARD_REASON));
         gone[id] = 1                      /* the call returns: its frame is gone */
       }
    :: ok == 1 && !waits[id] -> skip
    :: else -> break                       /* refused: the call raises, the sender stops */
    fi
  };
  sendersDone++
}

#ifndef BUG_STOP_ON_TERMINATED_ONLY
#define STOP_TAKING (terminated || destroying)
#else
#define STOP_TAKING terminated
#endif
#define SLOT_WRITTEN (slotWrites != runWrites)
#ifndef BUG_NO_SLOT_WRITTEN_LOOK
#define TAKE_LOOK (STOP_TAKING || SLOT_WRITTEN)
#else
#define TAKE_LOOK STOP_TAKING
#endif

active proctype DataThread() {
  byte job;
  byte cur;
  byte pos;
  bit wake;
  bit h;
  bit q;
  byte ok;
  bit in;
  bit none;
  bit sawStop;                             /* the stop request, as the last look before a request saw it */
  byte endTail;
#if defined(DESTROY) || defined(EARLY_TERMINATE)
  /* The thread begins: terminated by then, its body is skipped. */
  if
  :: terminated ->
#ifndef BUG_NO_SKIP_HOOK
     goto loopEnded                        /* ExecuteSkipped: the list is closed as at the loop's end */
#else
     goto threadEnds                       /* nothing closes the list */
#endif
  :: else -> skip
  fi;
#endif
end_idle:
  do
  :: ev ->                                 /* wait without timeout */
#ifndef BUG_RESET_AFTER_JOB
     ev = 0;                               /* reset before anything runs */
#endif
     if
     :: !terminated ->
        d_step { job = slot; runWrites = slotWrites; lateStart = 0 };  /* RunSelected, under the slot lock */
        if
        :: job == PROC ->
           /* ProcessSyncRec */
           do
           :: TAKE_LOOK -> break
           :: atomic { !TAKE_LOOK -> sawStop = stop } ->
              if
              :: atomic {
                   pub[head] ->            /* Peek finds it published; Take */
                   assert(rec[head] != 0);
                   assert(!sawStop);       /* no request starts once freeing is seen to have begun */
                   assert(!freed);         /* nor once freeing has returned */
                   cur = rec[head] - 1; head++;
                   if                      /* the slot written since this run began: the look */
                   :: SLOT_WRITTEN ->      /* before this take came first, and no other may */
                      assert(!lateStart); lateStart = 1
                   :: else -> skip
                   fi;
#ifdef BUG_RELEASE_BEFORE_RUN
                   Completed(cur, 0, OUT_DONE)
                 };
                 d_step {
#endif
                   assert(!ran[cur] && !discarded[cur]);
                   assert(placeOf[cur] == nran);   /* claim order */
                   assert(!gone[cur]);     /* the run calls the callable in a waiting sender's frame */
                   ran[cur] = 1; nran++
#ifndef BUG_RELEASE_BEFORE_RUN
                   ;
                   /* Completed after the run. A queued request's completion
                    * concerns no one else, so the requeue may follow it. */
                   Completed(cur, 0, RUN_OUTCOME(cur))
#endif
                 };
                 LateOutcome(cur, RUN_OUTCOME(cur));
#ifdef BUG_READ_WAITER_AFTER_SIGNAL
                 d_step { assert(!gone[cur]) };  /* reads the waiter again (its text, for a report) */
#endif
                 if
                 :: cur == REQUEUER -> Append(REQUEUED, pos, wake, h, q, ok, in)
                 :: cur == RAISER ->
#ifdef LOOP_ENDS
                    loopRaised = 1;
                    goto loopEnded         /* the object it raised ends the loop */
#else
                    /* its report raised: trigger again, leave by the exception */
#ifndef BUG_NO_SELF_TRIGGER
                    TriggerProcess(h, q);
#endif
                    break
#endif
                 :: else -> skip
                 fi
              :: else ->                   /* AwaitRequest */
                 if
                 :: pub[head] || STOP_TAKING || SLOT_WRITTEN -> skip  /* the spin saw it */
                 :: true ->                /* the spin's budget ran out: GoIdleIfEmpty */
#ifndef BUG_IDLE_OUTSIDE_LOCK
                    atomic {
                      claimLock == 0 -> claimLock = _pid + 1;
                      CLAIM_SIDE;
                      if
                      :: tail == head -> idle = 1; none = 1
                      :: else -> none = 0
                      fi;
                      claimLock = 0
                    };
#else
                    d_step { CLAIM_SIDE; none = (tail == head) };
                    if
                    :: none -> d_step { CLAIM_SIDE; idle = 1 }
                    :: else -> skip
                    fi;
#endif
                    if
                    :: none -> break       /* idle: the next claim wakes the loop */
                    :: else ->             /* a claimed record is being written */
#ifndef BUG_LEAVE_WHILE_CLAIMED
                       pub[head] || STOP_TAKING || SLOT_WRITTEN
#else
                       break
#endif
                    fi
                 fi
              fi
           od
        :: else -> skip                    /* someone else's procedure, or none */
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
loopEnded:
  /* Execute: the loop has ended; Close discards what is left */
#ifndef BUG_CLOSE_OUTSIDE_LOCK
  atomic { claimLock == 0 -> claimLock = _pid + 1; CLAIM_SIDE; closed = 1; endTail = tail; claimLock = 0 };
#else
  atomic { CLAIM_SIDE; closed = 1 };
  atomic { CLAIM_SIDE; endTail = tail };
#endif
  do
  :: head == endTail -> break
  :: else ->
#ifndef BUG_CLOSE_NO_WAIT
     pub[head];                            /* claimed before the close: wait for its publish */
#else
     if
     :: !pub[head] -> break
     :: else -> skip
     fi;
#endif
     d_step { assert(rec[head] != 0); cur = rec[head] - 1; head++; Completed(cur, 1, DISCARD_REASON) };
     LateOutcome(cur, DISCARD_REASON)
  od;
#ifndef BUG_NO_WAIT_FOR_INSIDE
  inside == 0;                             /* every sender inside has left */
#endif
#ifdef BUG_NO_SKIP_HOOK
threadEnds:
#endif
  ended = 1
}

#ifdef DESTROY
active proctype Owner() {
  bit q;
  byte i;
  destroying = 1;                          /* BeforeDestruction */
  stop = 1;                                /* TerminateAndWait: StopThread, terminate (under the */
  terminated = 1;                          /* slot lock: one step here), wake, join */
  WakeUp(q);
#ifndef BUG_NO_JOIN
  ended;
#endif
  /* The Close of BeforeDestruction and the list's destructor's: the list
   * is closed and empty, and they wait for the senders inside; then the
   * destructor takes the lock and the memory goes. */
#ifndef BUG_NO_WAIT_FOR_INSIDE
  inside == 0;
#endif
  atomic {
    claimLock == 0 -> claimLock = _pid + 1; freed = 1;
    assert(nfinished == tail);             /* everything claimed was completed: the final discard */
    for (i : 0 .. NREQ - 1) { assert(released[i] <= 1) }
  }
}
#endif

#ifdef EARLY_TERMINATE
/* Either TerminateAndWait without freeing (terminate under the slot lock,
 * wake, wait for the thread to finish; its stop request is left out, as
 * only freeing looks at it), or the platform's Terminate alone, the flag
 * without the lock (under sequential consistency the same step). The
 * terminate may come at any moment, also before the thread begins. */
active proctype Owner() {
  bit q;
  terminated = 1;
  if
  :: WakeUp(q);
     ended;
     assert(nfinished == tail)             /* once it finished, every claimed request ended */
  :: flagOnly = 1                          /* the platform's Terminate alone: no wake, no wait */
  fi
}
#endif

#ifdef FOREIGN
active proctype Misuser() {
  byte pos;
  bit wake;
  bit h;
  bit q;
  byte ok;
  bit in;
  d_step { slot = OTHER; slotWrites++ };   /* ExeProcInThread, under the slot lock */
  WakeUp(q);
  Append(LATE, pos, wake, h, q, ok, in);   /* the next send */
  sendersDone++
}
#endif

init {
  atomic { SENDERS }
}

#ifdef DESTROY
ltl served { <> (freed && sendersDone == NSEND && nfinished == tail) }
#elif defined(EARLY_TERMINATE)
ltl served { <> (sendersDone == NSEND && nfinished == tail && (ended || (flagOnly && DataThread[0]@end_idle && !ev))) }
#else
ltl served { <> (sendersDone == NSEND && nran == NREQ) }
#endif
