// Reports of the thread sanitizer that are libraries' own, for the system tests.
//
// libX11 unlocks a display's mutex once more than it locked it when a connection
// breaks and the connection's exit handler returns, which is libX11's own way to
// survive a server that went away. The display is never used again after that (only
// closed), and the tests that stop an X server under a listening tap meet it.
//
// libpulse's threaded main loop locks a mutex that the client's thread allocated while
// setting the loop up; the hand-over goes through libpulse's own atomics, which the
// sanitizer cannot see in an uninstrumented library (met by the cue-sound player).
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\nrace:pa_mutex_lock\n"; }
