/* The wake side of the worker thread, shared by the models.
 *
 * ev is the manual-reset wake event. WakeUp is the hand-in's wake: a
 * zero-timeout query of the event, then a set unless it answered
 * "signalled". The query and the set are two steps; other threads may run
 * between them.
 */

bit ev;

inline WakeUp(q) {
  q = ev;
  if
  :: q == 0 -> ev = 1
  :: else -> skip
  fi
}

/* Take a lock variable: blocks while another holder has it. */
inline Acquire(l) {
  atomic { l == 0 -> l = 1 }
}

inline Release(l) {
  l = 0
}
