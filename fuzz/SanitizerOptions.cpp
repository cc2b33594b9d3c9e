// The address sanitizer's settings for the host fuzz targets; ASAN_OPTIONS
// still overrides them.
//
// An input builds a board of its own and frees it at the end, some tens of
// kilobytes. A quarantine of 16 MiB still holds every block freed during the
// input and those of the hundreds of inputs before it, so a use after free
// is found as before; the default of 256 MiB hands every allocation memory
// untouched for thousands of inputs, cold in every cache, which cost an
// input a third of its time. Five frames of the stacks that allocated and
// freed a block name the model or firmware call that did it; recording the
// default thirty costs every allocation.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=5"; }
