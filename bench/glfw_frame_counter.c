/* Preloaded into the window program by ui_bench.sh: every call that waits for or polls window
 * events starts one pass of the frame loop, so a line with the wall-clock time is written per call
 * to the file named by BRISKLANE_FRAME_LOG. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static FILE* frame_log(void)
{
    static FILE* log;
    if (!log) {
        const char* path = getenv("BRISKLANE_FRAME_LOG");
        log = fopen(path ? path : "/dev/null", "w");
        if (log) setvbuf(log, NULL, _IOLBF, 0);
    }
    return log;
}

static void note_frame(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    FILE* log = frame_log();
    if (log) fprintf(log, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
}

void glfwPollEvents(void)
{
    void (*next)(void) = (void (*)(void))dlsym(RTLD_NEXT, "glfwPollEvents");
    note_frame();
    next();
}

void glfwWaitEvents(void)
{
    void (*next)(void) = (void (*)(void))dlsym(RTLD_NEXT, "glfwWaitEvents");
    note_frame();
    next();
}

void glfwWaitEventsTimeout(double timeout)
{
    void (*next)(double) = (void (*)(double))dlsym(RTLD_NEXT, "glfwWaitEventsTimeout");
    note_frame();
    next(timeout);
}
