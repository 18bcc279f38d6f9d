// Carries the precompiled header that every test program reuses
// (cmake/Tessaron.cmake); it compiles to nothing of its own.
