/* Deadlines (withdrawn or run) and Drain on the data thread's list.
 *
 * A timed sender (Synchronize or Call with a deadline) claims its record as
 * any sender does and, in the same claim-lock section, counts itself among
 * the senders inside (FInside); then writes and publishes the record and
 * waits on its signal until the deadline. Signalled, it reads its outcome.
 * When the deadline passes it takes the withdraw lock W: if the reader has
 * not taken the record (its frame's Taken is clear) it marks the record
 * withdrawn (the record's Waiter = null), reads FRunning and, when a request
 * runs, copies that request's text, unlocks and leaves raising "timed out";
 * if Taken is set it unlocks and waits for the signal without deadline.
 * Either way its last touch of the object is FInside -= 1, and its frame
 * is gone from then on.
 *
 * The reader (the data thread) takes the head record once published; a
 * timed one it looks at under W: withdrawn, it skips it (no run, no
 * completion, no touch of the frame); else it sets the frame's Taken. For
 * every record it runs: FRunning = the record before the run, FRunning =
 * null after it, then, if FInside != 0, it locks and unlocks W (a sender
 * copying the text is done then); then completes it (outcome, signal).
 *
 * Drain: under the claim lock, "ended" when the list is closed or the
 * thread terminated; else it claims a timed marker and, in the same
 * section once the claim succeeded, sets draining (every later claim but a
 * drain's marker is refused); then it waits for the marker as a timed
 * sender does: ran -> "drained", withdrawn -> "timed out" (and a later
 * Drain may claim a new marker), discarded -> "ended".
 *
 * A claim that finds the chunk full (the claim of place FULLAT, until the
 * list has grown) counts its sender inside, unlocks, allocates, locks again,
 * adds the chunk, and looks again at all that the first section looked at:
 * refused when the list is closed, the thread terminated, or a drain's
 * marker claimed (unless this is a marker), in which case it leaves the
 * senders inside after the unlock and raises; else it claims, and leaves
 * the senders inside after the unlock (its record keeps Close waiting).
 *
 * Close (the loop's end, freeing): under the claim lock mark the list
 * closed and note its tail; take every record up to it, waiting for its
 * publish, and decide a timed one under W as the reader does (withdrawn:
 * skip it; else Taken, complete it as discarded); then wait for FInside
 * == 0. Then the memory may go.
 *
 * Configurations (each sender sends one request):
 *  (default)  T0, T1: timed Synchronize (its text in its sender's frame);
 *             Q2: Queue (its text on the heap, freed at its completion).
 *             The claim of place 1 finds the chunk full.
 *  -DDRAIN    Q0: Queue; T1: timed Synchronize; D: Drain with a deadline,
 *             and once more if the first timed out (markers 2 and 3).
 *             The claim of place 1 finds the chunk full.
 *  -DCLOSE    T0, T1 timed, Q2 queued, and an owner that frees the thread
 *             at any moment: terminate (the reader starts nothing more and
 *             closes the list), wait for the thread to finish, free the
 *             memory. A call's first claim-lock section may come after
 *             the memory went: that is a use of a freed object by its
 *             caller, as for any C++ object, and the model then does not
 *             make the call; the claim made again after growing the list,
 *             and every later touch, is checked (!freed).
 *  -DDRAIN -DCLOSE  the drain's configuration, freed at any moment.
 *
 * Checked:
 *  - a withdrawn request never runs and is never completed (assertions in
 *    the run and the completion); a request that started is never
 *    reported withdrawn (assertion at the withdrawal);
 *  - each request is completed at most once; a waiting sender is released
 *    exactly once, by the signal (after the run or discard) or by its own
 *    withdrawal, and reads the outcome that fits (assertions);
 *  - nobody touches a frame after its sender left: the reader's look at
 *    the record, its Taken, the run of the callable, the completion; and a
 *    timed-out sender reads the running request's text only while that
 *    request is not completed (its text, on the heap or in another sender's
 *    frame, is still there) (assertions);
 *  - Drain: when it says drained, every request accepted so far (not a
 *    marker) has run and been completed, or was withdrawn, and none is
 *    accepted later; a send whose first claim-lock section comes after a
 *    Drain claimed its marker is refused (assertions in the claim and in
 *    Drain);
 *  - with CLOSE: no sender touches the object once the memory went (the
 *    claim made again, the leave, the publish, the withdrawal), and when
 *    it goes every request accepted was completed or withdrawn
 *    (assertions);
 *  - liveness (ltl, weak fairness): every sender and drain returns (with
 *    CLOSE: and the memory goes).
 *
 * Broken variants, each must give a counterexample:
 *  -DBUG_WITHDRAW_NO_CLAIM  the sender looks at Taken and marks the record
 *                           withdrawn in two steps, without W
 *  -DBUG_RUN_WITHDRAWN      the reader runs a record marked withdrawn
 *  -DBUG_MARK_IN_FRAME      the withdrawn mark is kept in the sender's
 *                           frame, where the reader looks for it
 *  -DBUG_COMPLETE_NO_INSIDE_CHECK  the reader completes a request right
 *                           after the run, without the look at FInside and
 *                           the lock and unlock of W
 *  -DBUG_DRAIN_NO_REFUSAL   (with DRAIN) claims do not look at draining
 *  -DBUG_RETRY_LOOKS_ONLY_AT_CLOSED (with DRAIN) the claim made again after
 *                           growing the list looks only at closed: a send
 *                           that began before the marker's claim is
 *                           accepted behind the marker
 *  -DBUG_NO_WAIT_FOR_INSIDE (with CLOSE) Close does not wait for FInside
 *                           == 0
 *
 * Granularity: a section under the claim lock is one step (nothing touches
 * what it guards without it), so the lock is not a variable here; the
 * record's write is folded into the claim (nobody reads it before the
 * publish). A section under W is one step, taken when W is free; the
 * withdrawing sender's section that copies a running request's text is
 * two steps, the second with the copy and the unlock, so a completion can
 * come between the read of FRunning and the copy. Senders do not wake the
 * reader here: it waits for the head record's publish (the wake protocol
 * is data_thread.pml's).
 *
 * Memory orders: spin interleaves under sequential consistency. The
 * running-text handshake is Dekker's: the withdrawing sender counts itself
 * inside (FInside += 1, seq_cst, at its claim), then reads FRunning; the
 * reader clears FRunning, then reads FInside. On Linux the reader's clear
 * and read are relaxed with only a compiler barrier between them, and the
 * withdrawing sender makes a heavy barrier (membarrier: every other thread
 * passes a full fence) between its FInside += 1 and its read of FRunning;
 * elsewhere the clear and the read are both seq_cst. In an interleaving
 * model both are the same: this model assumes that the pair orders the
 * two sides as two full fences would. verify/tso.pml (-DRUNNING_TEXT)
 * runs the handshake on store buffers: with either pair it holds, without
 * any barrier the sender copies the text of a completed request.
 */

#if defined(DRAIN)
#define NREQ     4               /* Q0: 0; T1: 1; D: markers 2 and 3 */
#define NSEND    3
#define SENDERS  timed[1] = 1; timed[2] = 1; timed[3] = 1; run Queuer(0); run Timed(1); run Drainer()
#define MARKER0  2
#define MARKER1  3
#else
#define NREQ     3               /* T0: 0, T1: 1, Q2: 2 */
#define NSEND    3
#define SENDERS  timed[0] = 1; timed[1] = 1; run Timed(0); run Timed(1); run Queuer(2)
#define MARKER0  NONE
#define MARKER1  NONE
#endif
#ifndef FULLAT
#define FULLAT   1               /* the claim of this place finds the chunk full */
#endif
#define NONE     255
#define IS_MARKER(i) ((i) == MARKER0 || (i) == MARKER1)

/* The outcomes a sender is told */
#define OUT_PENDING   0
#define OUT_DONE      1
#define OUT_DISCARDED 2
#define OUT_TIMEDOUT  3               /* the sender's own, once it withdrew */

/* The list: the claim side (sections under the claim lock are steps) */
byte tail;
bit closed;
bit draining;
bit grown;
byte inside;                  /* FInside: senders inside */
/* The records, per place: 1 + the request's id once claimed (written with
 * the claim), published, and the payload's Waiter == null (withdrawn) */
byte rec[NREQ + 1];
bit pub[NREQ + 1];            /* (one spare place: never published) */
bit wdRec[NREQ + 1];
byte head;                    /* places taken by the reader (or Close) */
byte W;                       /* the withdraw lock: 0, or the holder's _pid + 1 */
byte running;                 /* FRunning: 1 + the running request's id, or 0 */
bit terminated;
bit ended;                    /* the data thread has finished */
bit freed;                    /* the object's memory is gone */
/* Frames, per request (each sender sends one): Taken, outcome, signal;
 * gone once its sender left. BUG_MARK_IN_FRAME keeps the mark there. */
bit taken[NREQ];
byte outcome[NREQ];
bit done[NREQ];
bit gone[NREQ];
bit wdFrame[NREQ];
/* Bookkeeping for the checks */
bit timed[NREQ];              /* a timed request (with a frame) or a Queue */
bit accepted[NREQ];           /* claimed */
bit late[NREQ];               /* its call began after a Drain claimed its marker */
bit started[NREQ];
bit completed[NREQ];          /* by its run or the discard */
bit withdrawn[NREQ];          /* its sender decided "timed out" */
bit drainedSaid;
byte sendersDone;

#ifndef BUG_DRAIN_NO_REFUSAL
#define DRAIN_REFUSES(i) (draining && !IS_MARKER(i))
#else
#define DRAIN_REFUSES(i) 0
#endif

/* What the claim made again after growing the list looks at: all that the
 * first claim looks at (the code looks again on every pass of its claim
 * loop); BUG_RETRY_LOOKS_ONLY_AT_CLOSED: closed only. */
#ifndef BUG_RETRY_LOOKS_ONLY_AT_CLOSED
#define RETRY_REFUSES(i) (closed || terminated || DRAIN_REFUSES(i))
#else
#define RETRY_REFUSES(i) closed
#endif

/* Claims the next place for request i, the record written with it; a
 * timed sender is counted inside in the same section. */
inline ClaimAt(i, pos) {
  assert(!closed);
  assert(IS_MARKER(i) || !late[i]);      /* a send begun after a Drain began is refused */
  assert(IS_MARKER(i) || !drainedSaid);  /* nothing is accepted once a Drain said drained */
  pos = tail; tail++;
  rec[pos] = i + 1; accepted[i] = 1;
  if
  :: timed[i] -> inside++                /* FInside += 1, seq_cst, until the sender left */
  :: else -> skip
  fi;
  if
  :: IS_MARKER(i) -> draining = 1        /* set after the marker's claim, in its section */
  :: else -> skip
  fi
}

/* Append: ok = 1 claimed at pos, 0 refused (the call raises), 3 not made
 * (its first claim-lock section would come after the memory went: a use of
 * a freed object, the caller's error). */
inline Append(i, pos, ok) {
  atomic {
    if
    :: freed -> ok = 3
    :: else ->
       late[i] = draining;               /* a drain's marker was claimed before this call began */
       if
       :: closed || terminated || DRAIN_REFUSES(i) -> ok = 0
       :: else ->
          if
          :: tail == FULLAT && !grown -> inside++; ok = 2   /* counted inside while it grows the list */
          :: else -> ClaimAt(i, pos); ok = 1
          fi
       fi
    fi
  };
  if
  :: ok == 2 ->                          /* unlocked: a chunk is allocated; lock again */
     atomic {
       assert(!freed);
       grown = 1;                        /* the chunk joins the spares */
       if
       :: RETRY_REFUSES(i) -> ok = 0     /* refused */
       :: else -> ClaimAt(i, pos); ok = 1
       fi
     };
     d_step { assert(!freed); inside-- } /* unlocked: leaves the senders inside */
  :: else -> skip
  fi;
  if
  :: ok == 1 -> d_step { assert(!freed); pub[pos] = 1 }  /* publish */
  :: else -> skip
  fi
}

/* A timed request's wait, until its deadline: sets how to its outcome. */
inline AwaitOrWithdraw(i, pos, how, r, t) {
  if
  :: done[i] -> how = outcome[i]         /* signalled */
  :: true ->                             /* the deadline passed (also racing the signal) */
#ifndef BUG_WITHDRAW_NO_CLAIM
     atomic {
       W == 0 -> W = _pid + 1;           /* lock W */
       assert(!freed);
       if
       :: taken[i] -> W = 0; t = 1       /* it started, or is being discarded */
       :: else ->
#ifndef BUG_MARK_IN_FRAME
          wdRec[pos] = 1;                /* withdrawn: the record's Waiter = null */
#else
          wdFrame[i] = 1;
#endif
          withdrawn[i] = 1;
          assert(!started[i]);           /* a request that started is never reported withdrawn */
          t = 0;
          r = running;                   /* FRunning, seq_cst */
          if
          :: r == 0 -> W = 0
          :: else -> skip
          fi
       fi
     };
#else
     d_step { assert(!freed); t = taken[i] };
     if
     :: !t ->
        atomic {
          W == 0 -> W = _pid + 1;
          assert(!freed);
          wdRec[pos] = 1;
          withdrawn[i] = 1;
          assert(!started[i]);
          r = running;
          if
          :: r == 0 -> W = 0
          :: else -> skip
          fi
        }
     :: else -> skip
     fi;
#endif
     if
     :: t -> done[i]; how = outcome[i]   /* wait without deadline */
     :: !t && r != 0 ->
        d_step {                         /* copy the running request's text, unlock W */
          assert(!completed[r - 1]);     /* its text is still there */
          assert(!timed[r - 1] || !gone[r - 1]);
          W = 0
        };
        how = OUT_TIMEDOUT
     :: !t && r == 0 -> how = OUT_TIMEDOUT
     fi
  fi
}

/* The sender's last touch, then its frame is gone. */
inline Leave(i) {
  d_step { assert(!freed); inside--; gone[i] = 1 }
}

/* What a released sender must have been told. */
inline CheckOutcome(i, how) {
  d_step {
    if
    :: how == OUT_TIMEDOUT -> assert(withdrawn[i] && !started[i] && !completed[i])
    :: how == OUT_DONE -> assert(started[i] && completed[i] && !withdrawn[i])
    :: how == OUT_DISCARDED -> assert(!started[i] && completed[i] && !withdrawn[i])
    :: else -> assert(false)             /* released with nothing told */
    fi
  }
}

proctype Timed(byte i) {
  byte pos;
  byte ok;
  byte how;
  byte r;
  bit t;
  Append(i, pos, ok);
  if
  :: ok == 1 ->
     AwaitOrWithdraw(i, pos, how, r, t);
     CheckOutcome(i, how);
     Leave(i)
  :: else -> gone[i] = 1                 /* refused, or not made */
  fi;
  sendersDone++
}

proctype Queuer(byte i) {
  byte pos;
  byte ok;
  Append(i, pos, ok);
  sendersDone++
}

/* Drain(deadline), from a thread of its own; a later Drain once more
 * when the first timed out. */
proctype Drainer() {
  byte i = MARKER0;
  byte pos;
  byte ok;
  byte how;
  byte r;
  bit t;
  byte k;
  do
  :: Append(i, pos, ok);
     if
     :: ok == 1 ->
        AwaitOrWithdraw(i, pos, how, r, t);
        CheckOutcome(i, how);
        if
        :: how == OUT_DONE ->            /* drained */
           d_step {
             drainedSaid = 1;
             for (k : 0 .. NREQ - 1) {
               assert(!accepted[k] || IS_MARKER(k) || (started[k] && completed[k]) || withdrawn[k])
             }
           }
        :: else -> skip                  /* timed out, or ended */
        fi;
        Leave(i)
     :: else -> how = OUT_DISCARDED; gone[i] = 1  /* ended (or not made) */
     fi;
     if
     :: how == OUT_TIMEDOUT && i == MARKER0 -> i = MARKER1  /* a later Drain */
     :: else -> break
     fi
  od;
  sendersDone++
}

/* Completes request i: its waiting sender, if any, is told how and
 * released; a queued request's text goes with it. */
inline Complete(i, how) {
  assert(!completed[i]);                 /* completed once */
  assert(!withdrawn[i]);                 /* a withdrawn request is never completed */
  completed[i] = 1;
  if
  :: timed[i] -> assert(!gone[i]); outcome[i] = how; done[i] = 1
  :: else -> skip
  fi
}

/* The look at a taken timed record, under W: skip = 1 when withdrawn;
 * else its frame's Taken is set. */
inline Decide(i, p, skipIt) {
  atomic {
    W == 0 ->
#ifndef BUG_MARK_IN_FRAME
    if
#ifndef BUG_RUN_WITHDRAWN
    :: wdRec[p] -> skipIt = 1
#endif
    :: else -> assert(!gone[i]); taken[i] = 1; skipIt = 0
    fi
#else
    assert(!gone[i]);                    /* the mark is looked for in the frame */
    if
    :: wdFrame[i] -> skipIt = 1
    :: else -> taken[i] = 1; skipIt = 0
    fi
#endif
  }
}

active proctype Reader() {
  byte cur;
  byte i;
  bit skipIt;
  byte endTail;
end_wait:
  do
  :: atomic { pub[head] && !terminated -> cur = head; head++; i = rec[cur] - 1 }  /* Take */
     if
     :: timed[i] -> Decide(i, cur, skipIt)
     :: else -> skipIt = 0
     fi;
     if
     :: skipIt -> skip                   /* withdrawn: skipped */
     :: else ->
        d_step {                         /* FRunning = the record (release); the run */
          running = i + 1;
          assert(!withdrawn[i]);         /* a withdrawn request never runs */
          assert(!timed[i] || !gone[i]); /* its callable is in its sender's frame */
          started[i] = 1
        };
        running = 0;                     /* FRunning = null, seq_cst */
#ifndef BUG_COMPLETE_NO_INSIDE_CHECK
        if
        :: inside != 0 -> atomic { W == 0 }  /* FInside != 0: lock W, unlock W */
        :: else -> skip
        fi;
#endif
        d_step { Complete(i, OUT_DONE) }
     fi
  :: terminated -> break
  od;
  /* Close: the list closed, what is left discarded */
  atomic { closed = 1; endTail = tail };
  do
  :: head == endTail -> break
  :: else ->
     pub[head];                          /* claimed before the close: wait for its publish */
     d_step { cur = head; head++; i = rec[cur] - 1 };
     if
     :: timed[i] -> Decide(i, cur, skipIt)
     :: else -> skipIt = 0
     fi;
     if
     :: skipIt -> skip
     :: else -> d_step { assert(!started[i]); Complete(i, OUT_DISCARDED) }
     fi
  od;
#ifndef BUG_NO_WAIT_FOR_INSIDE
  inside == 0;                           /* every sender inside has left */
#endif
  ended = 1
}

#ifdef CLOSE
active proctype Owner() {
  byte k;
  terminated = 1;                        /* terminate (the reader's wake is data_thread.pml's) */
  ended;                                 /* join */
  d_step {
    freed = 1;
    for (k : 0 .. NREQ - 1) { assert(!accepted[k] || completed[k] || withdrawn[k]) }
  }
}
#endif

init {
  atomic { SENDERS }
}

#ifdef CLOSE
ltl served { <> (freed && sendersDone == NSEND) }
#else
ltl served { <> (sendersDone == NSEND) }
#endif
