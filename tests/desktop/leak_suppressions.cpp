// Fontconfig (loaded by GTK to lay out the boxes' text) keeps its font caches for the life of the
// process and never frees them; LeakSanitizer reports them at exit. Nothing of ours is hidden:
// only allocations made inside libfontconfig are suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
