/*
 * umockdev's preload for the stress host: the simulated cameras appear on
 * the emulated USB bus only while libumockdev-preload.so.0 is loaded.
 */
#define _GNU_SOURCE

#include "StressPreload.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int mapped(const char* marker, char* path, size_t size) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) {
        char* slash = strchr(line, '/');
        if (slash == NULL) continue;
        slash[strcspn(slash, "\n")] = '\0';
        const char* base = strrchr(slash, '/');
        if (strstr(base, marker) != NULL) {
            if (path != NULL) snprintf(path, size, "%s", slash);
            found = 1;
        }
    }
    fclose(maps);
    return found;
}

/* Re-executes this program with libumockdev-preload.so.0 in LD_PRELOAD (a
 * loaded sanitizer runtime first, which ASan requires). Returns when the
 * preload is active or cannot be arranged (then the USB view is missing and
 * the camera-mode walk is refused, which is still a valid run). */
void ensure_preload(char** argv) {
    static const char* guard = "LIRRA_STRESS_REEXEC";
    char runtime[PATH_MAX] = "";
    char exe[PATH_MAX];
    char preload[3 * PATH_MAX];
    const char* old = getenv("LD_PRELOAD");
    if (mapped("libumockdev-preload", NULL, 0)) return;
    if (getenv(guard) != NULL) {
        fprintf(stderr, "lirra_stress: umockdev's preload is not active; running without the USB view\n");
        return;
    }
    if (!mapped("libasan.so", runtime, sizeof runtime)) mapped("libtsan.so", runtime, sizeof runtime);
    if (strstr(runtime, "libtsan") != NULL) {
        /* GLib's and umockdev's own hand-overs are invisible to TSan. */
        const char* current = getenv("TSAN_OPTIONS");
        char options[1024];
        snprintf(options, sizeof options, "%s%signore_noninstrumented_modules=1", current ? current : "",
                 current && *current ? " " : "");
        setenv("TSAN_OPTIONS", options, 1);
    }
    snprintf(preload, sizeof preload, "%s%slibumockdev-preload.so.0%s%s", runtime, *runtime ? ":" : "",
             old && *old ? ":" : "", old ? old : "");
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    setenv("LD_PRELOAD", preload, 1);
    setenv(guard, "1", 1);
    execv(exe, argv);
    fprintf(stderr, "lirra_stress: cannot re-exec %s: %s\n", exe, strerror(errno));
}

