/* The speed-only shortcuts: everything here re-implements something the host
 * already does, only faster, and must give exactly the host's answer.
 *
 * The contract of every function in binding/accel/:
 *   1. It either does the fast thing, or declines: it returns its "declined"
 *      value (false, an empty result, a null pointer) with no exception set and
 *      nothing changed.
 *   2. On a decline the caller takes the generic path, which it keeps at the
 *      call site; the rest of the module never knows which path ran.
 *   3. It declines wherever it cannot prove that the host would do the same.
 *   4. Built with TARNWICK_FAST_PATHS=0, every one of them declines, always:
 *      that build is the generic path alone, and the test suite runs against
 *      it as a differential check.
 * Failures of the fast thing itself (out of memory, an error raised by host
 * code it called) are reported as the generic path would report them. */
#ifndef TARNWICK_ACCEL_H
#define TARNWICK_ACCEL_H

/* The CPython releases the shortcuts were written and measured for: 3.11 to
 * 3.15. Several rest on what holds within a minor version only (an object's
 * layout, what a lookup may run), so any other release, a newer one
 * included, builds the generic path alone: correct, and slower. */
#define TARNWICK_KNOWN_HOST(version_hex) ((version_hex) >= 0x030B0000 && (version_hex) < 0x03100000)

/* The build defines it to 0 or 1; a file compiled outside the build (a
 * compile-only check) sees the default, on. The host's version comes from
 * Python.h, which every file that includes this one includes first. */
#if (!defined(TARNWICK_FAST_PATHS) || TARNWICK_FAST_PATHS) && defined(PY_VERSION_HEX) && \
    TARNWICK_KNOWN_HOST(PY_VERSION_HEX)
#define TARNWICK_ACCEL_ENABLED 1
#else
#define TARNWICK_ACCEL_ENABLED 0
#endif

#ifdef __cplusplus
namespace tarnwick::accel {
// The one switch: each shortcut asks it first, and declines when it is off.
inline constexpr bool kEnabled = TARNWICK_ACCEL_ENABLED != 0;
}  // namespace tarnwick::accel
#endif

#endif
