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
//
// libstdc++ counts the holders of an exception (a std::exception_ptr, the failure a
// future keeps) with its own atomics: whichever thread lets go of it last frees it, and
// the sanitizer, blind to those atomics, takes a reader that let go earlier on another
// thread for a race (met when a worker call's failure reaches the dictation service).
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:libX11.so\n"
         "race:pa_mutex_lock\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
