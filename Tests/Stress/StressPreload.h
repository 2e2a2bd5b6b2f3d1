#ifndef LIRRA_STRESS_PRELOAD_H
#define LIRRA_STRESS_PRELOAD_H

/* Re-executes this program with libumockdev-preload.so.0 in LD_PRELOAD (a
 * loaded sanitizer runtime first, which ASan requires). Returns when the
 * preload is active or cannot be arranged (then the USB view is missing and
 * the camera-mode walk is refused, which is still a valid run). */
void ensure_preload(char** argv);

#endif
