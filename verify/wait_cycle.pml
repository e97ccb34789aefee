/* Wait cycles across data threads (toolkit/src/uWaitGraph.h).
 *
 * Each data thread runs its requests one at a time, from a script. A
 * request either waits on nothing, or sends to another data thread and
 * waits there: before the send it marks, in its thread's node, the thread
 * it waits on and a count of its thread's waits (mark = target + 1 + 4 *
 * count); then it follows the marks from the target, one read per step; when
 * they lead back to itself it locks every node of the chain (its own too),
 * in the order of their indexes, and reads each again: if every one has
 * the mark it read the first time and its sender not yet released, it
 * raises (clears its mark, sends nothing). Otherwise it sends and waits. A
 * data thread ending a request completes every record sent to it so far:
 * it releases the waiter (sets its signal), and touches nothing of the
 * graph. A released sender locks its own node, clears its mark and its
 * signal, and unlocks: its way out of the send. Every statement is one step
 * of a sequentially consistent machine: the marks' stores and loads are
 * seq_cst in the code (a clear is a release there, which orders nothing
 * the follower relies on). The locks matter above all for what the model
 * does not check: the follower reads the signal in the sender's frame, which
 * the lock keeps alive; without them these configurations find no false
 * raise.
 *
 * The truth the raises are checked against is kept apart from the marks:
 * waits[i] is the thread that thread i's request waits on (or is about to
 * send to and wait on) from its mark to its release or raise. Whenever it
 * changes, every thread that is following marks notes whether waits[] then
 * holds a cycle through itself.
 *
 * Configurations:
 *  (default)  RING of 2: t0's request waits on t1, t1's on t0.
 *  -DRING3    a ring of 3.
 *  -DSTALE    t0 waits on t1; t1 waits on t2; t2 runs a request that waits
 *             on nothing and then one that waits on t0. Never a cycle: t1's
 *             wait ends before t2's second request begins; but a follower
 *             that reads t1's mark before that end and t2's after it sees
 *             one.
 *  -DREPEAT   as STALE, but t1 waits on t2 twice: a real cycle may form,
 *             late, through t1's second wait.
 *
 * Checked:
 *  - no raise without a cycle: a thread raises only if waits[] held a
 *    cycle through it at some moment while it followed the marks
 *    (assertion);
 *  - every cycle raises: no run ends with threads waiting for ever (an
 *    invalid end state), so in a ring at least one send raises.
 *
 * Broken variants:
 *  -DBUG_MARK_AFTER_READ      the mark is written after the chain is read:
 *                             both senders of a ring can miss each other,
 *                             and they deadlock;
 *  -DBUG_NO_SECOND_READING    the chain is read once: a mark that ended
 *                             while followed makes a false cycle (STALE);
 *  -DBUG_NO_SIGNAL_CHECK      the second reading looks at the marks only: a
 *                             sender released but not yet out of the send
 *                             still has its mark, and makes a false cycle
 *                             (STALE).
 */

#define NONE 255

#if defined(RING3)
#define N 3
#define NREQ 1
#define SCRIPT script[0] = 3; script[1] = 4; script[2] = 2
#elif defined(STALE)
#define N 3
#define NREQ 2
/* script[t * NREQ + k]: 0 none; 1 wait on nothing; target + 2 */
#define SCRIPT script[0] = 3; script[2] = 4; script[4] = 1; script[5] = 2
#elif defined(REPEAT)
#define N 3
#define NREQ 2
#define SCRIPT script[0] = 3; script[2] = 4; script[3] = 4; script[4] = 1; script[5] = 2
#else
#define N 2
#define NREQ 1
#define SCRIPT script[0] = 3; script[1] = 2
#endif

/* Whether a record was sent to thread t and not completed yet. */
#if N == 3
#define SENT_TO(t) ((sent[0] && sentto[0] == t) || (sent[1] && sentto[1] == t) || (sent[2] && sentto[2] == t))
#else
#define SENT_TO(t) ((sent[0] && sentto[0] == t) || (sent[1] && sentto[1] == t))
#endif

byte script[N * NREQ];
byte mark[N];      /* 0, or target + 1 + 4 * count */
byte count[N];     /* each thread's count of waits, 1..7 in a mark */
bool sent[N];      /* the request's record is in its target's list */
byte sentto[N];
bool released[N];  /* the sender's signal */
byte locked[N];    /* the node's lock: 0, or its holder + 1 */
byte raised;

/* The truth, and what each follower saw of it. */
byte waits[N];
bool following[N];
bool sawcycle[N];
hidden byte w_, c_, s_;

/* For every follower: does waits[] now hold a cycle through it? Within a
 * d_step only. */
inline note_cycles() {
  w_ = 0;
  do
  :: w_ < N ->
    if
    :: following[w_] ->
      c_ = waits[w_];
      s_ = 0;
      do
      :: c_ != NONE && c_ != w_ && s_ < N -> c_ = waits[c_]; s_++
      :: else -> break
      od;
      s_ = 0;
      if
      :: c_ == w_ -> sawcycle[w_] = true
      :: else
      fi
    :: else
    fi;
    w_++
  :: else -> break
  od;
  w_ = 0  /* inside the d_step: a break must not leave it */
}

/* Thread t ends a request: completes every record sent to it. */
inline finish(t) {
  d_step {
    w_ = 0;
    do
    :: w_ < N ->
      if
      :: sent[w_] && sentto[w_] == t ->
        waits[w_] = NONE;
        sent[w_] = false;
        released[w_] = true
      :: else
      fi;
      w_++
    :: else -> break
    od;
    w_ = 0;
    note_cycles()
  }
}

inline set_mark(t, target) {
  d_step {
    count[t] = count[t] % 7 + 1;
    mark[t] = target + 1 + 4 * count[t];
  }
}

proctype Thread(byte t) {
  byte k = 0, target, cur, n, i, m;
  byte chain[N];
  byte seen[N];
  bool cycle;
  do
  :: k < NREQ && script[t * NREQ + k] != 0 ->
    if
    :: script[t * NREQ + k] == 1 -> skip  /* waits on nothing */
    :: script[t * NREQ + k] > 1 ->
      target = script[t * NREQ + k] - 2;
      d_step { waits[t] = target; following[t] = true; sawcycle[t] = false; note_cycles() }
#if !defined(BUG_MARK_AFTER_READ)
      set_mark(t, target);
#endif
      /* Follow the marks from the target. */
      cur = target;
      n = 0;
      cycle = false;
      do
      :: cur == t -> cycle = true; break
      :: cur != t && n == N -> break
      :: cur != t && n < N ->
        m = mark[cur];
        if
        :: m == 0 -> break
        :: else -> chain[n] = cur; seen[n] = m; n++; cur = m % 4 - 1
        fi
      od;
#if !defined(BUG_NO_SECOND_READING)
      if
      :: cycle ->
        /* Lock the chain's nodes, its own too, in the order of indexes. */
        i = 0;
        do
        :: i < N ->
          if
          :: i == t || (n > 0 && chain[0] == i) || (n > 1 && chain[1] == i) ->
            atomic { locked[i] == 0 -> locked[i] = t + 1 }
          :: else
          fi;
          i++
        :: else -> break
        od;
        i = 0;
        do
        :: cycle && i < n ->
          if
#if defined(BUG_NO_SIGNAL_CHECK)
          :: mark[chain[i]] != seen[i] -> cycle = false
#else
          :: mark[chain[i]] != seen[i] || released[chain[i]] -> cycle = false
#endif
          :: else -> i++
          fi
        :: !cycle || i == n -> break
        od
      :: else
      fi;
#endif
      if
      :: cycle ->
        d_step {
          assert(sawcycle[t]);  /* no raise without a cycle */
          mark[t] = 0;
          waits[t] = NONE;
          following[t] = false;
          raised++;
          note_cycles()
        }
      :: else
      fi;
      /* Unlock what was locked. */
      d_step {
        i = 0;
        do
        :: i < N -> if :: locked[i] == t + 1 -> locked[i] = 0 :: else fi; i++
        :: else -> break
        od;
        i = 0
      };
      if
      :: cycle -> skip
      :: else ->
#if defined(BUG_MARK_AFTER_READ)
        set_mark(t, target);
#endif
        d_step { following[t] = false; sentto[t] = target; sent[t] = true }
        released[t];  /* the wait */
        atomic { locked[t] == 0 -> locked[t] = t + 1 }  /* the way out: under its own lock */
        d_step {
          released[t] = false;
          mark[t] = 0;
          locked[t] = 0
        }
      fi
    fi;
    finish(t);
    k++
  :: else -> break
  od;
  /* No more requests of its own: it runs what is sent to it. */
end:
  do
  :: atomic { SENT_TO(t) -> finish(t) }
  od
}

init {
  byte t;
  d_step {
    SCRIPT;
    t = 0;
    do
    :: t < N -> waits[t] = NONE; t++
    :: else -> break
    od;
    t = 0
  };
  atomic {
    do
    :: t < N -> run Thread(t); t++
    :: else -> break
    od
  }
}
