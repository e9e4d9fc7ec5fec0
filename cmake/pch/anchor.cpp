// The one source of a precompiled header set's own target (norva_pch_set in
// cmake/build_speed.cmake): it only gives the target something to compile.
