/* The data thread's claim and take, with the claim as one fetch_add on a
 * tail word that also carries the closed and idle marks (TSyncRecList).
 *
 * Senders (Append): one atomic step reads the tail word and adds one place
 * to it (the fetch_add); its old value tells the place claimed, whether the
 * list was closed (refused: the sender touches nothing more) and whether
 * the reader had gone idle. A sender that saw the idle mark clears it with
 * a second read-modify-write (fetch_and), and wakes the reader only if that
 * one still found the mark set. It writes its record, wakes the reader if
 * it has to, and publishes the record last: once published it may be run,
 * discarded and the object freed.
 *
 * A sender that must grow the list first counts itself inside (FInside),
 * grows unless closed, claims, and leaves: refused, leaving is its last
 * touch; claimed, its record keeps the object alive until the publish.
 *
 * The reader (ProcessSyncRec) runs published records in place order; having
 * run out, it marks itself idle only if no place is claimed beyond the
 * head, in one compare-and-swap of the tail word; otherwise it waits for
 * the claimed record's publish (sleeping a little at a time). The loop
 * sleeps on its event until a sender's wake or the owner's terminate.
 *
 * Close (the loop's end): marks the tail word closed and reads the end in
 * the same step (fetch_or); completes every record claimed below the end,
 * waiting for each publish; waits until no sender is inside; then the
 * object may go (freed).
 *
 * Drain (-DDRAIN; Drain, ClaimDrain): counted inside for the whole call;
 * under the drain lock, which Close takes too, reads the last drain's end,
 * reads the tail word (refused when closed), stores where its marker ends
 * (FDrainEnd) and makes the exchange: the tail word goes to that end, with
 * the draining mark set and the idle mark cleared; it wakes the reader only
 * if the word it replaced had the idle mark. A claim while draining is
 * refused (it still moves the tail on, which the next drain's exchange puts
 * back). The drain writes its marker, wakes, publishes, waits until the
 * marker is run or discarded, and leaves. A draining reader with nothing
 * after the last marker (FDrainEnd at its head) marks itself idle with a
 * fetch_or, then reads FDrainEnd again and goes idle only if it is still
 * at its head: a drain whose exchange came between the first read and the
 * mark saw no mark and wakes nobody.
 *
 * The model is sequentially consistent: each atomic block is one locked
 * instruction of x86, which orders everything around it.
 *
 * Checked: every place claimed below the close point completes exactly
 * once, in place order (which is claim order: a send that returned before
 * another began claimed first); a claim after it is refused and touches
 * nothing; nothing touches the object once freed; no wake-up is lost (the
 * reader never sleeps with a published record not run: the owner, who
 * waits for every send to have run before it terminates in the default
 * configuration, would block, an invalid end state).
 *
 * Configurations:
 *  (default)   two senders, two requests each; the first send of sender 0
 *              grows the list first. The owner waits until every request
 *              ran, then terminates.
 *  -DDESTROY   the owner terminates and frees at any moment.
 *  -DDRAIN     the second sender drains twice instead (a sender's request
 *              after the first drain is refused).
 * Broken variants (each must give a counterexample):
 *  -DBUG_IDLE_NO_CAS         the idle mark set by a plain store after a look
 *                            at the tail (a claim in between is missed)
 *  -DBUG_CLOSE_SPLIT         Close reads the end, then marks closed in a
 *                            second step (a claim in between is neither
 *                            refused nor completed)
 *  -DBUG_CLOSE_NO_WAIT       Close does not wait for claimed records
 *  -DBUG_NO_WAIT_FOR_INSIDE  Close does not wait for senders inside
 *  -DBUG_REFUSED_TOUCHES     a refused claim still clears the idle mark
 *  -DBUG_PUBLISH_BEFORE_WAKE the sender publishes, then wakes
 *  -DBUG_DRAIN_IDLE_NO_REREAD (implies DRAIN) the draining reader goes idle
 *                            on its first read of FDrainEnd (a drain
 *                            claimed before its mark is never run)
 *  -DBUG_DRAIN_IDLE_CAS      (implies DRAIN) the draining reader marks
 *                            itself idle by a compare-and-swap of the
 *                            tail word it read, with no second read (a
 *                            refused claim leaves the word as a later
 *                            drain's exchange does: the exchange is missed)
 */

#if defined(BUG_DRAIN_IDLE_NO_REREAD) || defined(BUG_DRAIN_IDLE_CAS)
#ifndef DRAIN
#define DRAIN
#endif
#endif

#define NS 2
#define PER 2
#define N 4

/* The tail word: places claimed, and the marks. */
byte tail = 0;
bool closed = false;
bool idle = true;
bool draining = false;
byte drainEnd = 0;      /* FDrainEnd: where the last drain's marker ends */
bool drainLock = false;

bool published[N];
byte done[N];       /* completions (run or discarded) of each place */
byte head = 0;      /* the reader's next place */
byte endAt = 255;   /* where Close found the end */
bool wakeEvent = false;
bool terminated = false;
bool freed = false;
byte inside = 0;
byte sendersDone = 0;
byte claimedCount = 0;

inline touch() { assert(!freed) }

proctype Sender(byte id) {
  byte k = 0;
  byte place;
  bool wasClosed, wasIdle, wake, grows;
  do
  :: k < PER ->
     grows = (id == 0 && k == 0);
     if
     :: grows ->
        atomic {
          if
          :: freed || closed -> goto stop  /* a call begun once freeing closed the list: its caller's fault */
          :: else -> inside++
          fi
        }
        atomic { touch(); if :: closed -> skip :: else -> skip fi }  /* grows unless closed */
     :: else -> skip
     fi;
     /* The fetch_add. */
     atomic {
       if
       :: !grows && freed -> goto stop
       :: else -> touch()
       fi;
       place = tail; tail++; wasClosed = closed || draining; wasIdle = idle;
       if :: !wasClosed -> claimedCount++ :: else -> skip fi
     }
     if
     :: grows -> atomic { touch(); inside-- }  /* refused: the last touch */
     :: else -> skip
     fi;
     if
     :: wasClosed ->
#ifdef BUG_REFUSED_TOUCHES
        if :: wasIdle -> atomic { touch(); idle = false } :: else -> skip fi;
#endif
        goto stop
     :: else -> skip
     fi;
     wake = false;
     if
     :: wasIdle -> atomic { touch(); wake = idle; idle = false }  /* the fetch_and */
     :: else -> skip
     fi;
#ifdef BUG_PUBLISH_BEFORE_WAKE
     atomic { touch(); published[place] = true }
     if :: wake -> atomic { touch(); wakeEvent = true } :: else -> skip fi;
#else
     if :: wake -> atomic { touch(); wakeEvent = true } :: else -> skip fi;
     atomic { touch(); published[place] = true }  /* the last touch */
#endif
     k++
  :: else -> break
  od;
stop:
  atomic { sendersDone++ }
}

#ifdef DRAIN
#define DRAINS 2
proctype Drainer() {
  byte k = 0;
  byte place, last, oTail;
  bool oIdle, oDraining, oClosed, claimed;
  do
  :: k < DRAINS ->
     atomic {
       if
       :: freed || closed -> goto stop  /* a call begun once freeing closed the list: its caller's fault */
       :: else -> inside++
       fi
     }
     /* ClaimDrain, under the drain lock. */
     atomic { touch(); drainLock = true; last = drainEnd }
     atomic { touch(); oTail = tail; oIdle = idle; oDraining = draining; oClosed = closed }
     claimed = false;
     do
     :: oClosed -> break
     :: else ->
        place = (oDraining -> last : oTail);
        drainEnd = place + 1;  /* published by the exchange */
        atomic {
          touch();
          if
          :: tail == oTail && idle == oIdle && draining == oDraining ->
             tail = place + 1; draining = true; idle = false;
             claimed = true; claimedCount++
          :: else ->  /* failed: it read the word anew */
             oTail = tail; oIdle = idle; oDraining = draining
          fi
        }
        if :: claimed -> break :: else -> skip fi
     od;
     atomic { touch(); drainLock = false }
     if
     :: !claimed -> atomic { touch(); inside-- }; goto stop  /* refused: the last touch */
     :: else -> skip
     fi;
     if :: oIdle -> atomic { touch(); wakeEvent = true } :: else -> skip fi;
     atomic { touch(); published[place] = true }
     (done[place] != 0);  /* run or discarded */
     atomic { touch(); inside-- };  /* the last touch */
     k++
  :: else -> break
  od;
stop:
  atomic { sendersDone++ }
}
#endif

proctype Reader() {
  bool gone;
  byte seen;
  bool dr;
#ifdef BUG_DRAIN_IDLE_CAS
  byte sTail;
  bool sIdle;
#endif
  do
  :: atomic { (wakeEvent || terminated) -> wakeEvent = false };
     if
     :: terminated -> break
     :: else -> skip
     fi;
     do
     :: terminated -> break
     :: else ->
        if
        :: head < N && published[head] ->
           assert(done[head] == 0);
           done[head]++;
           head++
        :: else ->
#ifdef BUG_IDLE_NO_CAS
           seen = tail;
           if
           :: seen == head -> idle = true; gone = true
           :: else -> gone = false
           fi;
#else
           atomic {
             dr = draining;
#ifdef BUG_DRAIN_IDLE_CAS
             sTail = tail; sIdle = idle;
#endif
             if
             :: !draining && tail == head -> idle = true; gone = true
             :: else -> gone = false
             fi
           }
           if
           :: dr ->  /* only refused claims follow the last marker */
              if
              :: drainEnd == head ->
#if defined(BUG_DRAIN_IDLE_CAS)
                 atomic {
                   if
                   :: tail == sTail && idle == sIdle -> idle = true; gone = true
                   :: else -> skip  /* failed: not idle (fewer runs than a look again) */
                   fi
                 }
#else
                 idle = true;  /* the fetch_or */
#ifdef BUG_DRAIN_IDLE_NO_REREAD
                 gone = true
#else
                 gone = (drainEnd == head)  /* the second read */
#endif
#endif
              :: else -> skip
              fi
           :: else -> skip
           fi;
#endif
           if
           :: gone -> break
           :: else -> (published[head] || terminated)  /* waits for the claimed record */
           fi
        fi
     od
  od;
  /* Close, at the loop's end. */
#ifdef BUG_CLOSE_SPLIT
  endAt = tail;
  closed = true;
#else
  atomic { !drainLock -> closed = true; endAt = (draining -> drainEnd : tail) }
#endif
#ifndef BUG_CLOSE_NO_WAIT
  do
  :: head < endAt -> published[head]; assert(done[head] == 0); done[head]++; head++
  :: else -> break
  od;
#endif
#ifndef BUG_NO_WAIT_FOR_INSIDE
  (inside == 0);
#endif
  freed = true
}

init {
  byte i;
  atomic {
    run Reader();
    run Sender(0);
#ifdef DRAIN
    run Drainer()
#else
    run Sender(1)
#endif
  }
#ifdef DESTROY
  skip;  /* at any moment */
#else
  (sendersDone == NS && head == claimedCount);
#endif
  terminated = true;
  (freed);
  /* Every place claimed below the end completed exactly once. */
  i = 0;
  do
  :: i < endAt && i < N -> assert(done[i] == 1); i++
  :: else -> break
  od
}
