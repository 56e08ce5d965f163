// Reports of the thread sanitizer that are libraries' own, for the programs of the
// interface tests.
//
// Qt, GLib, libatspi, libdbus, libxcb and PulseAudio's client library come uninstrumented from the system and
// synchronise with their own atomics and futexes, which the sanitizer cannot see; every
// report inside them is one of those. Our own threads are checked by the unit tests,
// without them.
//
// libX11 unlocks a display's mutex once more than it locked it when a connection
// breaks and the connection's exit handler returns, and libstdc++ frees an exception on
// whichever thread lets go of it last, counted with atomics the sanitizer cannot see
// (see the platform's tests).
//
// libxcb's xcb_prefetch_extension_data ends in a tail call to pthread_mutex_unlock, so
// the unlock seems to come from its caller (the permission checker's X probe) while the
// lock before it came from libxcb and was ignored with it: an unlock that looks unmatched.
extern "C" const char* __tsan_default_suppressions() {
  return "mutex:libX11.so\n"
         "mutex:default_permission_checker.cpp\n"
         "race:libQt6Core.so\n"
         "race:libQt6Gui.so\n"
         "race:libQt6Widgets.so\n"
         "race:libQt6DBus.so\n"
         "race:libQt6XcbQpa.so\n"
         "race:libdbus-1.so\n"
         "race:libxcb.so\n"
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libatspi.so\n"
         "mutex:libatspi.so\n"
         "race:libpulse.so\n"
         "race:libpulsecommon\n"
         "race:pa_mutex_lock\n"
         "called_from_lib:libQt6Core.so\n"
         "called_from_lib:libQt6Gui.so\n"
         "called_from_lib:libQt6Widgets.so\n"
         "called_from_lib:libQt6DBus.so\n"
         "called_from_lib:libQt6XcbQpa.so\n"
         "called_from_lib:libdbus-1.so\n"
         "called_from_lib:libxcb.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libatspi.so\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}

// fontconfig keeps its configuration for the life of the process: allocations it holds
// on to, seen as leaks once the widgets' offscreen fonts were loaded.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
