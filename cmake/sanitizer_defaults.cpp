// Linked into every executable of a sanitizer build (TORVANE_SANITIZE=ON).
// The server is often started by tests with an empty environment, so the
// options that make a finding fail the run are built in; ASAN_OPTIONS and
// UBSAN_OPTIONS from the environment still add to and override them.
extern "C" {

const char* __asan_default_options() { return "halt_on_error=1:abort_on_error=1:detect_leaks=1"; }

const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1:print_stacktrace=1"; }

}
