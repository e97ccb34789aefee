/* The lane path's claim and take: one lane per sender, stamps read from a
 * clock shared by every CPU, and a reader that takes rounds.
 *
 * Senders: each sender has its own lane, a FIFO of records, each with a
 * published flag and a stamp. A send claims a place in its lane (the lane's
 * tail word: one atomic step that also clears the lane's idle mark). A
 * claim that found the lane idle activates it: it adds one to the active
 * count, then pushes the lane on the reader's activation list and steps
 * the activation version (the pushes' count: in one step with the push,
 * as when the list's word carries it, or just after it). After its claim
 * the sender reads the active count: two or more (another lane than its
 * own) and it reads the clock into the record's stamp; otherwise the stamp
 * is 0, which sorts before every stamp. Then it publishes the record, and
 * its send returns.
 *
 * The clock: a global counter, read atomically. A sender that read it steps
 * it on in a step of its own, before its publish, so two stamps are equal
 * only if neither send returned before the other read the clock (concurrent
 * sends), and a send that returned before another began has the smaller
 * stamp. The reader never steps it: the horizon needs only a clock that
 * never goes back.
 *
 * The reader: each pass reads the activation version (V1), then pops the
 * activation list into its array of active lanes.
 *  - One lane in the array: it looks at the lane's head; a published
 *    record, and it reads the version again (V2). Unchanged, it takes that
 *    record alone and looks at the next, still against the same V1.
 *    Changed, it takes a merged round.
 *  - More than one: a merged round. It reads the clock (H), pops the
 *    activation list again, then looks at each lane of the array, one at
 *    a time, and takes every published record stamped below H (stamp 0
 *    included), smallest (stamp, lane) first, looking at a lane's next
 *    record after taking its head. Records stamped at or after H, and
 *    unpublished ones, wait for the next pass.
 *  - At the end of a pass, every lane of the array with nothing claimed
 *    beyond its head is marked idle by a compare-and-swap of its tail word
 *    (which fails if a claim came first), dropped from the array, and only
 *    then taken off the active count.
 * The reader's wait: with lanes in its array it stays awake until the list
 * holds a push or a lane's head is published (or nothing is claimed beyond
 * it), since a publish wakes nobody. With none, it goes idle by one
 * compare-and-swap of the list's word from empty to the idle mark, and
 * sleeps until woken; an activating claim's push replaces the word in one
 * step, and wakes the reader if the word it replaced had the idle mark.
 *
 * Why the order holds (Y's send returned before X's began; y and x their
 * records, in lanes A and B):
 *  - x stamped, taken in a merged round. y was published before x read the
 *    clock, and x's stamp below H means that x read the clock before the
 *    reader read H. So y was visible before H, and every look of the round
 *    comes after H: the round sees y, or y was taken before. y's stamp is
 *    below x's (y's step of the clock came before x's read) or 0, so the
 *    merge takes y first. The lanes of the round are those popped after H:
 *    A was pushed before y's publish, so before H, but maybe after the
 *    pass's first pop, and a round over the first pop's lanes misses y and
 *    takes x (-DBUG_POP_BEFORE_H).
 *  - x unstamped. A was activated before y returned and is neither marked
 *    idle nor taken off the count before y is taken; x read the count
 *    after its own claim, which counts B, so a count below two proves that
 *    y was taken. Two unstamped records of different lanes are never
 *    pending at once.
 *  - x taken alone. A was activated before x's publish. Activated before
 *    V1: it was pushed before V1 (the push comes first), so the pop after
 *    V1 put it in the array, which then holds two lanes. Activated after
 *    V1: V2, read after seeing x published, differs from V1. So V1 is the
 *    version read before the pop that made the array: read after that pop,
 *    or anew before each look, it may count an activation that the array
 *    misses, and x goes alone before y.
 *  - One sender's order: one lane, taken from its head.
 * Every step is one step of a sequentially consistent machine. On x86 the
 * claim, the count's changes and the push are locked instructions; the
 * count is read by a load after the locked claim; the stamp (rdtscp, or
 * lfence; rdtsc) is read after the sender's earlier loads complete, so
 * after whatever told it that Y's send had returned; H is read by rdtscp;
 * lfence, so the round's loads come after it.
 *
 * Checked, when a record is taken: it is published, it was not taken
 * before, and every record whose send returned before its send began was
 * taken already (which includes the sender's own order). Every record is
 * taken: a lost one, or a lost wake-up, leaves the reader and the owner
 * waiting for ever (an invalid end state).
 *
 * Not in the model: Close, Drain and withdrawal, a lane's chunks, an exited
 * sender's lane and its freeing (claim.pml has the closed, draining and idle
 * marks of one list), and store buffers (tso.pml).
 *
 * Configurations:
 *  (default)  two senders, two sends each, not ordered with each other:
 *             every pair of sends, concurrent or one before the other.
 *  -DTHREE    three senders, one send each, free.
 *  -DLONE     one sender, three sends.
 *  -DBATON    three senders pass a baton in a ring: each sends, then hands
 *             the baton on (every send of the ring returned before the next
 *             began), senders 0 and 1 twice, sender 2 once; sender 2 then
 *             sends once more outside the ring, at any moment.
 * -DPROBE_LONE_STAMP (with LONE) claims that a lone sender never reads the
 * clock; the model refutes it. A claim that finds its lane idle after the
 * reader's idle mark and before the reader's decrement counts two lanes
 * (its own, twice) and reads the clock: harmless, one clock read per
 * such race.
 *
 * Broken variants (each breaks the order: a record is taken before one
 * whose send returned before its own began):
 *  -DBUG_NO_HORIZON          a merged round takes the smallest visible
 *                            head, with no H: A looked at before y was
 *                            published, x seen after it, and x goes first
 *  -DBUG_LONE_NO_COUNT       the lone sender's shortcut, no count read:
 *                            every record unstamped, merged by lane alone
 *  -DBUG_COUNT_BEFORE_CLAIM  the count read before the claim: a sender whose
 *                            lane is idle does not count its own, sees one
 *                            lane (A) and leaves x unstamped
 *  -DBUG_NO_RECHECK          the lone lane's record taken with no second
 *                            read of the version
 *  -DBUG_VERSION_PER_LOOK    V1 read anew before each look of the lone lane
 *  -DBUG_VERSION_AFTER_POP   V1 read after the pop
 *  -DBUG_VERSION_BEFORE_PUSH the activating claim steps the version, then
 *                            pushes, in two steps
 *  -DBUG_DECREMENT_EARLY     the reader takes an empty-looking lane off the
 *                            count before its compare-and-swap has marked
 *                            it idle (and puts it back if that fails): a
 *                            claim in between goes uncounted
 *  -DBUG_POP_BEFORE_H        the merged round does not pop after H
 * and two that lose a wake-up (an invalid end state):
 *  -DBUG_LIST_IDLE_NO_CAS    the reader sets its idle mark by a plain store
 *                            after it saw the list empty: a push in between
 *                            finds no mark and wakes nobody
 *  -DBUG_SLEEP_WITH_LANES    the reader sleeps with lanes in its array: the
 *                            publish of a record claimed there wakes nobody
 */

#define NONE 255

#if defined(LONE)
#define NS 1
#define PER 3
#elif defined(BATON)
#define NS 3
#define PER 2
#elif defined(THREE)
#define NS 3
#define PER 1
#else
#define NS 2
#define PER 2
#endif
#define NR (NS * PER)
#define REC(l, k) ((l) * PER + (k))
#define BIT(r) (1 << (r))

/* The clock; 0 is the stamp of an unstamped record. */
byte clk = 1;
/* The active count: lanes activated and not yet deactivated. */
byte nactive = 0;
/* The activation list's word: the lanes pushed, not yet popped, and the
 * reader's idle mark; the version; the reader's wake event. */
byte pushed = 0;
bool listIdle = false;
byte ver = 0;
bool wakeEvent = false;

/* Each lane: the tail word (places claimed, the idle mark), the reader's
 * head, and its records. */
byte tail[NS];
bool idle[NS];
byte head[NS];
bool published[NR];
byte stamp[NR];

/* The truth the order is checked against: the records whose sends have
 * returned, and for each record those that had returned when its send
 * began. */
byte returned = 0;
byte before[NR];
byte taken = 0;
byte ntaken = 0;

#ifdef BATON
byte baton = 0;  /* the sender that holds it */
#endif

proctype Sender(byte l) {
  byte k = 0, n = 0, s = 0;
  bool wasIdle = false, wake = false;
  do
  :: k < PER ->
#ifdef BATON
     if
     :: l < 2 || k == 0 -> (baton == l)  /* the ring's sends */
     :: else -> skip  /* sender 2's send outside the ring */
     fi;
#endif
     /* The send begins; the claim. */
#ifdef BUG_COUNT_BEFORE_CLAIM
     d_step { before[REC(l, k)] = returned; n = nactive }
     d_step { tail[l]++; wasIdle = idle[l]; idle[l] = false }
#else
     d_step { before[REC(l, k)] = returned; tail[l]++; wasIdle = idle[l]; idle[l] = false }
#endif
     if
     :: wasIdle ->
        nactive++;
#ifdef BUG_VERSION_BEFORE_PUSH
        ver++;
        d_step { pushed = pushed | (1 << l); wake = listIdle; listIdle = false }
#else
        d_step { pushed = pushed | (1 << l); wake = listIdle; listIdle = false; ver++ }
#endif
        if
        :: wake -> wakeEvent = true; wake = false
        :: else -> skip
        fi
     :: else -> skip
     fi;
#if defined(BUG_LONE_NO_COUNT)
     n = 0;
#elif !defined(BUG_COUNT_BEFORE_CLAIM)
     n = nactive;
#endif
     if
     :: n >= 2 ->
#ifdef PROBE_LONE_STAMP
        assert(NS > 1);  /* claims a lone sender never reads the clock: the model must refute it */
#endif
        s = clk;  /* the stamp */
        clk++     /* the clock ticks on */
     :: else -> s = 0
     fi;
     /* The publish; the send returns. */
     d_step {
       stamp[REC(l, k)] = s;
       published[REC(l, k)] = true;
       returned = returned | BIT(REC(l, k));
       k++; n = 0; s = 0; wasIdle = false
     }
#ifdef BATON
     d_step { if :: baton == l -> baton = (l + 1) % NS :: else -> skip fi }  /* the baton on */
#endif
  :: else -> break
  od
}

/* The reader takes lane l's head. */
inline take(l) {
  d_step {
    r = REC(l, head[l]);
    assert(published[r]);
    assert((taken & BIT(r)) == 0);             /* taken once */
    assert((taken & before[r]) == before[r]);  /* the order */
    taken = taken | BIT(r);
    ntaken++;
    head[l]++;
    r = 0
  }
}

/* A look at lane l's head: its stamp if published, else NONE. */
inline look(l, into) {
  d_step {
    if
    :: head[l] < PER && published[REC(l, head[l])] -> into = stamp[REC(l, head[l])]
    :: else -> into = NONE
    fi
  }
}

#define IN(l) ((arr & (1 << (l))) != 0)
#define READY(l) (IN(l) && (head[l] == tail[l] || (head[l] < PER && published[REC(l, head[l])])))
#if NS == 3
#define ANY_READY (READY(0) || READY(1) || READY(2))
#elif NS == 1
#define ANY_READY (READY(0))
#else
#define ANY_READY (READY(0) || READY(1))
#endif

proctype Reader() {
  byte arr = 0;  /* the active array, a set of lanes */
  byte v1 = 0, v2 = 0, h = 0, l = 0, best = 0, c = 0, r = 0;
  byte cand[NS];
  bool ok = false;
  do
  :: ntaken == NR -> break
  :: else ->
#ifndef BUG_VERSION_AFTER_POP
     v1 = ver;
#endif
     d_step { arr = arr | pushed; pushed = 0 }  /* the pop */
#ifdef BUG_VERSION_AFTER_POP
     v1 = ver;
#endif
     if
     :: arr == 0 -> goto settle
     :: arr == 1 || arr == 2 || arr == 4 ->
        d_step { l = (arr == 1 -> 0 : (arr == 2 -> 1 : 2)) }
        do
        :: look(l, c);
           if
           :: c == NONE -> goto settle
           :: else -> skip
           fi;
#ifdef BUG_NO_RECHECK
           v2 = v1;
#else
           v2 = ver;
#endif
           if
           :: v2 == v1 ->
              take(l);  /* alone */
#ifdef BUG_VERSION_PER_LOOK
              v1 = ver;
#endif
              v2 = 0
           :: else -> break
           fi
        od
     :: else -> skip
     fi;
     /* A merged round. */
#ifdef BUG_NO_HORIZON
     h = NONE;
#else
     h = clk;
#endif
#ifndef BUG_POP_BEFORE_H
     d_step { arr = arr | pushed; pushed = 0 }
#endif
     l = 0;
     do
     :: l < NS ->
        if
        :: IN(l) -> look(l, cand[l])
        :: else -> cand[l] = NONE
        fi;
        l++
     :: else -> break
     od;
     do
     :: d_step {
          best = NONE;
          l = 0;
          do
          :: l < NS ->
             if
             :: cand[l] < h && (best == NONE || cand[l] < cand[best]) -> best = l
             :: else -> skip
             fi;
             l++
          :: else -> break
          od;
          l = 0
        }
        if
        :: best == NONE -> break
        :: else -> take(best); look(best, cand[best])
        fi
     od;
settle:
     /* Empty lanes go idle, leave the array, and only then leave the count. */
     l = 0;
     do
     :: l < NS ->
        if
        :: IN(l) ->
#ifdef BUG_DECREMENT_EARLY
           if
           :: head[l] == tail[l] ->
              nactive--;
              d_step { ok = (tail[l] == head[l]); if :: ok -> idle[l] = true :: else -> skip fi }
              if
              :: ok -> arr = arr & ~(1 << l)
              :: else -> nactive++
              fi
           :: else -> skip
           fi;
#else
           d_step { ok = (tail[l] == head[l]); if :: ok -> idle[l] = true :: else -> skip fi }
           if
           :: ok -> arr = arr & ~(1 << l); nactive--
           :: else -> skip
           fi;
#endif
           ok = false
        :: else -> skip
        fi;
        l++
     :: else -> break
     od;
     atomic {
       l = 0; v1 = 0; v2 = 0; h = 0; c = 0; best = 0;
       cand[0] = 0;
#if NS >= 2
       cand[1] = 0;
#endif
#if NS == 3
       cand[2] = 0
#endif
     }
     /* The reader's wait. */
     if
     :: ntaken == NR -> skip  /* the owner's terminate: not modelled */
#ifdef BUG_SLEEP_WITH_LANES
     :: else ->
#else
     :: ntaken < NR && arr == 0 ->
#endif
        /* Going idle: the list's word from empty to idle, one compare-and-swap. */
#ifdef BUG_LIST_IDLE_NO_CAS
        ok = (pushed == 0);
        if :: ok -> listIdle = true :: else -> skip fi;
#else
        d_step { ok = (pushed == 0); if :: ok -> listIdle = true :: else -> skip fi }
#endif
        if
        :: ok -> atomic { wakeEvent -> wakeEvent = false; ok = false }  /* asleep */
        :: else -> skip
        fi
#ifndef BUG_SLEEP_WITH_LANES
     :: ntaken < NR && arr != 0 -> (pushed != 0 || ANY_READY)  /* awake: for a claimed record's publish */
#endif
     fi
  od
}

init {
  byte i = 0;
  d_step {
    do
    :: i < NS -> idle[i] = true; i++
    :: else -> break
    od;
    i = 0
  }
  atomic {
    run Reader();
    do
    :: i < NS -> run Sender(i); i++
    :: else -> break
    od
  }
  (ntaken == NR);
  assert(taken == BIT(NR) - 1)
}
