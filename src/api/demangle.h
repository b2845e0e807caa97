#pragma once

// A small Itanium C++ ABI demangler that allocates nothing, so the crash handler can use it.
// It covers the common shapes (nested and std names, constructors and destructors, builtin,
// pointer, reference and qualified types, class template arguments, integer literals and
// substitutions) and refuses anything else.

#include <cstddef>

// Writes the demangled form of the `len` characters at `mangled` into out (NUL-terminated).
// False for a name it does not cover or that does not fit; out may then hold anything.
bool DemangleInto(const char* mangled, size_t len, char* out, size_t cap);
